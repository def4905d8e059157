#include "gpu/egl_context.h"

#include <GLES3/gl3.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/capture.h"

using halidor::EGLHeadlessContext;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

// Values from the EGL 1.5 registry and the platform display's extension registry.
constexpr std::int32_t NONE = 0x3038;
constexpr std::int32_t PLATFORM_TYPE = 0x3203, PLATFORM_TYPE_OPENGL = 0x320D;
constexpr std::int32_t POWER_PREFERENCE = 0x3482, HIGH_POWER = 2;
constexpr std::int32_t CLIENT_VERSION = 0x3098;

// An extension string as this kind of machine reports it (Mesa, no window system).
const std::string MESA_EXTENSIONS =
    "EGL_EXT_client_extensions EGL_EXT_device_base EGL_EXT_platform_base EGL_KHR_client_get_all_proc_addresses "
    "EGL_KHR_debug EGL_EXT_platform_device EGL_MESA_platform_gbm EGL_MESA_platform_surfaceless";

}  // namespace

TEST(EGLHeadlessContextAttributes, PowerPreferenceOnlyWhenListedAndNotAfterFallback) {
  struct Case {
    std::string extensions;
    bool fellBack;
    std::vector<std::int32_t> display, context;
  };
  const std::vector<Case> cases = {
      {"", false, {PLATFORM_TYPE, PLATFORM_TYPE_OPENGL, NONE}, {CLIENT_VERSION, 3, NONE}},
      {MESA_EXTENSIONS, true, {PLATFORM_TYPE, PLATFORM_TYPE_OPENGL, NONE}, {CLIENT_VERSION, 3, NONE}},
      {"EGL_EXT_platform_base EGL_ANGLE_power_preference",
       false,
       {PLATFORM_TYPE, PLATFORM_TYPE_OPENGL, POWER_PREFERENCE, HIGH_POWER, NONE},
       {CLIENT_VERSION, 3, POWER_PREFERENCE, HIGH_POWER, NONE}},
      {"EGL_ANGLE_power_preference",
       true,
       {PLATFORM_TYPE, PLATFORM_TYPE_OPENGL, POWER_PREFERENCE, HIGH_POWER, NONE},
       {CLIENT_VERSION, 3, NONE}},
      // A substring search: a longer name that starts with it counts too.
      {"EGL_ANGLE_power_preferenceX",
       false,
       {PLATFORM_TYPE, PLATFORM_TYPE_OPENGL, POWER_PREFERENCE, HIGH_POWER, NONE},
       {CLIENT_VERSION, 3, POWER_PREFERENCE, HIGH_POWER, NONE}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EGLHeadlessContext::displayAttributes(c.extensions), c.display) << c.extensions;
    EXPECT_EQ(EGLHeadlessContext::contextAttributes(c.extensions, c.fellBack), c.context)
        << c.extensions << " fell back " << c.fellBack;
  }
}

TEST(EGLHeadlessContext, CreatesACurrentGLES3ContextAndPrintsTheRenderer) {
  std::unique_ptr<EGLHeadlessContext> egl;
  std::string out = halidor::test::captureStdout([&] { egl = std::make_unique<EGLHeadlessContext>(); });
  EXPECT_THAT(out, StartsWith("Supported EGL extensions: "));
  EXPECT_THAT(out, HasSubstr("\nSupports EGL_ANGLE_power_preference extension? 0\n"));
  EXPECT_THAT(out, HasSubstr("\nGL_VENDOR: "));
  EXPECT_THAT(out, HasSubstr("\nGL_RENDERER: "));
  // This machine has Mesa's surfaceless platform, so the default display is never needed.
  EXPECT_THAT(out, testing::Not(HasSubstr("WARNING")));
  EXPECT_TRUE(egl->isValid());

  const char* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
  ASSERT_NE(version, nullptr);
  EXPECT_THAT(version, StartsWith("OpenGL ES 3."));
  GLint width[4] = {};
  glGetIntegerv(GL_VIEWPORT, width);
  EXPECT_EQ(width[2], halidor::HEADLESS_RENDER_SURFACE_SIZE);
  EXPECT_EQ(width[3], halidor::HEADLESS_RENDER_SURFACE_SIZE);
}

TEST(EGLHeadlessContext, FailedSurfaceThrowsAndReleasesSoTheNextConstructionWorks) {
  const int saved = halidor::HEADLESS_RENDER_SURFACE_SIZE;
  halidor::HEADLESS_RENDER_SURFACE_SIZE = -1;  // a negative pbuffer size is an EGL_BAD_PARAMETER
  try {
    halidor::test::captureStdout([] { EGLHeadlessContext egl; });
    ADD_FAILURE() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Unable to create EGL surface");
  }
  halidor::HEADLESS_RENDER_SURFACE_SIZE = saved;
  halidor::test::captureStdout([] { EXPECT_TRUE(EGLHeadlessContext().isValid()); });
}

TEST(EGLHeadlessContext, DestroyedFromAnotherThreadWhileCurrentThenCreatedAgain) {
  // The render thread's pattern: built and current on a worker, released by another thread
  // while the worker is idle, and only then is the worker joined.
  for (int cycle = 0; cycle < 2; ++cycle) {
    std::promise<std::unique_ptr<EGLHeadlessContext>> built;
    std::promise<void> released;
    std::thread worker([&] {
      std::unique_ptr<EGLHeadlessContext> egl;
      halidor::test::captureStdout([&] { egl = std::make_unique<EGLHeadlessContext>(); });
      EXPECT_NE(glGetString(GL_RENDERER), nullptr);
      built.set_value(std::move(egl));
      released.get_future().wait();
    });
    std::unique_ptr<EGLHeadlessContext> egl = built.get_future().get();
    EXPECT_TRUE(egl->isValid());
    egl.reset();
    released.set_value();
    worker.join();
  }
}

TEST(EGLHeadlessContext, ContextsCreatedAndDroppedOnManyThreadsAtOnceDoNotBreakEachOther) {
  // Every context shares the one display; dropping the last-but-one must not terminate it
  // under a context that another thread is still making or using.
  constexpr int kThreads = 6;
  constexpr int kCycles = 12;
  std::atomic<int> failures{0};
  std::mutex messagesMutex;
  std::vector<std::string> messages;
  std::vector<std::thread> threads;
  halidor::test::captureStdout([&] {
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::unique_ptr<EGLHeadlessContext> previous;
        for (int cycle = 0; cycle < kCycles; ++cycle) {
          try {
            auto egl = std::make_unique<EGLHeadlessContext>();
            // Some threads drop their old context only after the new one exists, as the
            // render queue does when an old queue dies while a new one starts.
            if (t % 2 == 0) previous.reset();
            glClearColor(0.25f, 0.5f, 0.75f, 1.0f);
            glClear(GL_COLOR_BUFFER_BIT);
            GLubyte pixel[4] = {};
            glReadPixels(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
            if (glGetError() != GL_NO_ERROR || pixel[1] < 120 || pixel[1] > 135) {
              throw std::runtime_error("the context did not draw");
            }
            previous = std::move(egl);
          } catch (const std::exception& e) {
            ++failures;
            std::lock_guard<std::mutex> lock(messagesMutex);
            messages.emplace_back(e.what());
          }
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  });
  EXPECT_EQ(failures.load(), 0) << (messages.empty() ? "" : messages.front());
}
