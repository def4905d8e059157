// The renderer's overlay hooks on Dear ImGui with its OpenGL ES 3 back end. No road of the
// engine draws an overlay yet; the hooks are kept on purpose, as part of the renderer's
// interface that its callers may rely on.
//
// Threads: the render thread, like the rest of the renderer.
#include "gpu/gl_renderer.h"

#include <GLES3/gl3.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>

#include <stdexcept>

#include "gpu/messages.h"

namespace halidor {

void GLRenderer::_shutDownOverlay() {
  if (!imGuiContext) return;
  // The back end shuts down on the current context; another renderer's overlay may be
  // current, and stays so afterwards.
  ImGuiContext* const previous = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(imGuiContext);
  ImGui_ImplOpenGL3_Shutdown();
  ImGui::DestroyContext(imGuiContext);
  ImGui::SetCurrentContext(previous == imGuiContext ? nullptr : previous);
  imGuiContext = nullptr;
  imGuiIO = nullptr;
}

void GLRenderer::imGuiNewFrame(double) {
  // The overlay library aborts the process on a frame started twice.
  if (imGuiFrameStarted) throw std::logic_error(gpumsg::kOverlayFrameTwice);
  if (!imGuiContext) {
    IMGUI_CHECKVERSION();
    imGuiContext = ImGui::CreateContext();
    // CreateContext makes the new context current only when none is; the IO record and the
    // back end below must be this context's.
    ImGui::SetCurrentContext(imGuiContext);
    imGuiIO = &ImGui::GetIO();
    imGuiIO->IniFilename = nullptr;  // no imgui.ini read from or written to the working folder
    ImGui_ImplOpenGL3_Init("#version 300 es");
  }
  imGuiIO->DisplaySize = ImVec2(static_cast<float>(outputSize.width), static_cast<float>(outputSize.height));
  ImGui::SetCurrentContext(imGuiContext);
  ImGui_ImplOpenGL3_NewFrame();
  ImGui::NewFrame();
  imGuiFrameStarted = true;
}

void GLRenderer::imGuiDrawFrame() {
  if (!imGuiFrameStarted) throw std::logic_error(gpumsg::kOverlayNoFrame);
  imGuiFrameStarted = false;
  ImGui::SetCurrentContext(imGuiContext);
  ImGui::GetForegroundDrawList()->AddCallback(ImDrawCallback_ResetRenderState, nullptr);
  ImGui::Render();
  // The back end rebinds the program current before it. A program deleted while current (a
  // replaced main program, a destroyed renderer's) stays current until unbound, and binding its
  // name again would leave GL_INVALID_VALUE for the next draw's error check. Every draw binds its
  // own program, so none need stay bound here.
  glUseProgram(0);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  glDisable(GL_SCISSOR_TEST);
}

}  // namespace halidor
