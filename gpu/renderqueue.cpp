#include "gpu/renderqueue.h"

#include <GLES3/gl3.h>

#include <climits>
#include <utility>

namespace halidor {

std::shared_ptr<HeadlessRenderQueue> HeadlessRenderQueue::_defaultQueue;
std::mutex HeadlessRenderQueue::defaultQueueMutex;

namespace {

// Set by each queue's set-up task on its own worker; the worker thread lives exactly as long
// as its queue, so the flag ends with it.
thread_local bool _onRenderThread = false;

std::mutex contextFactoryMutex;
HeadlessRenderQueue::ContextFactory contextFactory;  // guarded by contextFactoryMutex; empty = EGLHeadlessContext

std::shared_ptr<EGLHeadlessContext> _makeContext() {
  HeadlessRenderQueue::ContextFactory factory;
  {
    std::lock_guard<std::mutex> lock(contextFactoryMutex);
    factory = contextFactory;
  }
  return factory ? factory() : std::make_shared<EGLHeadlessContext>();
}

}  // namespace

void HeadlessRenderQueue::setContextFactory(ContextFactory factory) {
  std::lock_guard<std::mutex> lock(contextFactoryMutex);
  contextFactory = std::move(factory);
}

HeadlessRenderQueue::HeadlessRenderQueue() : renderTasks(std::make_unique<concurrent::priority_task_queue>(1)) {
  // The set-up task outranks every caller's priority. If it throws, the members unwind in
  // reverse order: a context already made is released here, then the thread is joined.
  std::future<bool> ready = renderTasks->push_with_result(std::make_pair(INT_MAX, [this] {
    _onRenderThread = true;
    eglContext = _makeContext();
    renderer = std::make_shared<GLRenderer>();
    return true;
  }));
  ready.get();
}

HeadlessRenderQueue::~HeadlessRenderQueue() {
  // 1. The renderer, its programs and textures die on the render thread, context current.
  renderTasks->push({0, [this] { renderer.reset(); }});
  // 2. Every task queued before, and the reset.
  renderTasks->wait_for_tasks_completion();
  // 3. The context is released here while the render thread waits idle.
  eglContext.reset();
  // 4.
  renderer.reset();
  // 5. Stops and joins the render thread.
  renderTasks.reset();
}

std::future<void> HeadlessRenderQueue::run(std::function<void(std::shared_ptr<GLRenderer>)> fn, int priority) {
  return renderTasks->push_with_result(std::make_pair(priority, [this, fn = std::move(fn)] {
    std::shared_ptr<GLRenderer> current = renderer;  // keeps the renderer alive while fn runs
    fn(current);
  }));
}

bool HeadlessRenderQueue::isRenderThread() { return _onRenderThread; }

std::string HeadlessRenderQueue::getGLRendererDescription() {
  return renderTasks
      ->push_with_result(std::make_pair(0, [] {
        const GLubyte* name = glGetString(GL_RENDERER);
        return name ? std::string(reinterpret_cast<const char*>(name)) : std::string();
      }))
      .get();
}

void HeadlessRenderQueue::wait() { renderTasks->wait_for_tasks_completion(); }

std::shared_ptr<HeadlessRenderQueue> HeadlessRenderQueue::defaultQueue() {
  std::lock_guard<std::mutex> lock(defaultQueueMutex);
  if (!_defaultQueue) _defaultQueue = std::make_shared<HeadlessRenderQueue>();
  return _defaultQueue;
}

void HeadlessRenderQueue::deleteDefaultQueue() {
  std::lock_guard<std::mutex> lock(defaultQueueMutex);
  _defaultQueue.reset();
}

}  // namespace halidor
