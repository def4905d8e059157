// The render thread: a one-worker priority task queue on which the headless EGL context and
// the GLRenderer are created and every GPU task of the engine runs.
//
// Threads: any thread may call run() and wait on its future, except the render thread itself.
// A function running on the render thread must not call defaultQueue() or
// deleteDefaultQueue(), wait on a future of this queue, or drop the queue's last reference.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "gpu/egl_context.h"
#include "gpu/gl_renderer.h"
#include "gpu/taskqueue.h"

namespace halidor {

/// Submits GPU work to a render thread.
class BaseRenderQueue {
 public:
  /// Runs `fn(renderer)` on the render thread at `priority` (higher first); the future rethrows what fn threw.
  virtual std::future<void> run(std::function<void(std::shared_ptr<GLRenderer>)> fn, int priority) = 0;

 protected:
  ~BaseRenderQueue() = default;
};

/// The headless render queue; one process-wide instance through defaultQueue().
class HeadlessRenderQueue : public BaseRenderQueue {
 public:
  /// Makes the EGL context for the render thread; replaceable as a test seam.
  using ContextFactory = std::function<std::shared_ptr<EGLHeadlessContext>()>;

  /// Starts the render thread and, at the highest priority, creates the context and the renderer there; returns when both exist.
  // A failure (the context's std::runtime_error, such as "Unable to initialize EGL", or the
  // renderer's) leaves the constructor after the render thread has been joined.
  HeadlessRenderQueue();
  /// Resets the renderer on the render thread, waits for every task, releases the context here, then joins the thread.
  ~HeadlessRenderQueue();
  HeadlessRenderQueue(const HeadlessRenderQueue&) = delete;
  HeadlessRenderQueue& operator=(const HeadlessRenderQueue&) = delete;

  /// Queues `fn`, called on the render thread with the renderer; the future rethrows fn's exception (std::bad_function_call for an empty fn).
  std::future<void> run(std::function<void(std::shared_ptr<GLRenderer>)> fn, int priority) override;
  /// The GL_RENDERER string, read by a task at priority 0; "" when GL gives none. Blocks the caller.
  std::string getGLRendererDescription();
  /// Returns when every task queued before has finished.
  void wait();

  /// True on the worker thread of any render queue (where waiting on a render queue would hang).
  static bool isRenderThread();

  /// The process-wide queue, created with its thread, context and renderer on first use.
  // Created under defaultQueueMutex, so concurrent first callers wait for one set-up. When
  // set-up fails the exception reaches the caller and the next call starts again.
  static std::shared_ptr<HeadlessRenderQueue> defaultQueue();
  /// Drops the process-wide reference; released for the last time, the queue is destroyed before this returns.
  static void deleteDefaultQueue();

  /// Replaces how render threads make their context (empty restores EGLHeadlessContext); for tests.
  static void setContextFactory(ContextFactory factory);

 private:
  std::unique_ptr<concurrent::priority_task_queue> renderTasks;
  std::shared_ptr<GLRenderer> renderer;
  std::shared_ptr<EGLHeadlessContext> eglContext;

  static std::shared_ptr<HeadlessRenderQueue> _defaultQueue;  // guarded by defaultQueueMutex
  static std::mutex defaultQueueMutex;
};

}  // namespace halidor
