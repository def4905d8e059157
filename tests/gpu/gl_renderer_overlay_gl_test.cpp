#include "gpu/gl_renderer.h"

#include <GLES3/gl3.h>
#include <imgui.h>

#include <filesystem>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/gl_renderer_fixture.h"

using namespace halidor;

using test::GLRendererTest;
using test::pixelAt;

TEST_F(GLRendererTest, OverlayDrawsIntoTheTargetAndEachRendererOwnsItsContext) {
  std::filesystem::remove("imgui.ini");
  // One overlay frame on a cleared 16 x 8 target: an opaque rectangle over pixels x 2..5, y 1..3
  // (overlay coordinates are pixels from the top left).
  const auto drawRect = [](GLRenderer& r, ImU32 colour) {
    r.useOffscreenFramebuffer({16, 8});
    r.backgroundGrey = 0.0f;
    r.clear();  // leaves the scissor test on
    r.imGuiNewFrame(0.0);
    ImGui::GetForegroundDrawList()->AddRectFilled(ImVec2(2, 1), ImVec2(6, 4), colour);
    r.imGuiDrawFrame();
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    EXPECT_FALSE(glIsEnabled(GL_SCISSOR_TEST));
    return r.readOffscreenFramebuffer().mat;
  };
  const cv::Vec4f red(1, 0, 0, 1), green(0, 1, 0, 1), background(0, 0, 0, 1);  // exact in half floats

  // A renderer that drew and is gone leaves its deleted program current; the overlay must not
  // turn that into a GL error.
  cv::Mat input(4, 4, CV_32FC4, cv::Scalar(0.25, 0.5, 0.75, 1.0));
  renderWhole(input);
  renderer = std::make_unique<GLRenderer>();

  cv::Mat first = drawRect(*renderer, IM_COL32(255, 0, 0, 255));
  EXPECT_EQ(pixelAt(first, 1, 2), red);
  EXPECT_EQ(pixelAt(first, 3, 5), red);
  EXPECT_EQ(pixelAt(first, 4, 3), background);  // just below
  EXPECT_EQ(pixelAt(first, 6, 3), background);  // the rectangle's mirror image, were rows flipped
  EXPECT_EQ(pixelAt(first, 2, 12), background);

  // A second renderer alive at the same time makes and draws its own overlay.
  auto second = std::make_unique<GLRenderer>();
  second->setRendererProgram(test::PASS_THROUGH_PROGRAM);
  EXPECT_EQ(pixelAt(drawRect(*second, IM_COL32(0, 255, 0, 255)), 2, 3), green);
  EXPECT_EQ(pixelAt(drawRect(*renderer, IM_COL32(255, 0, 0, 255)), 2, 3), red);

  // Frames out of order are refused instead of tripping the overlay library's assertions.
  EXPECT_THROW(second->imGuiDrawFrame(), std::logic_error);
  second->imGuiNewFrame(0.0);
  EXPECT_THROW(second->imGuiNewFrame(0.0), std::logic_error);
  second->imGuiDrawFrame();

  renderer.reset();
  second.reset();
  EXPECT_EQ(ImGui::GetCurrentContext(), nullptr);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  EXPECT_FALSE(std::filesystem::exists("imgui.ini"));

  // After both are gone a new renderer starts the overlay afresh.
  GLRenderer third;
  third.setRendererProgram(test::PASS_THROUGH_PROGRAM);
  EXPECT_EQ(pixelAt(drawRect(third, IM_COL32(0, 255, 0, 255)), 2, 3), green);
}
