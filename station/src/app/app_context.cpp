/*
 * Assembles the application's configuration, on request in a short-lived thread with a larger
 * stack. The caller blocks in the join, which is why the job can live on its stack and be read
 * afterwards without a lock.
 */
#include "app/app_context.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>

namespace maelo::app {

AppContext build_app_context(const EmbeddedTable& files) {
  return AppContext{
      .product_name = std::string(PRODUCT_NAME),
      .identifier = std::string(IDENTIFIER),
      .version = std::string(running_version()),
      .window = MAIN_WINDOW,
      .csp = csp_text(),
      .plugin_settings = plugin_settings_json(),
      .files = &files,
  };
}

namespace {

struct ContextJob {
  const EmbeddedTable* files;
  std::optional<AppContext> result;
};

void* context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  // An exception leaving a thread's entry function would terminate the process, so it is printed
  // here and result stays empty, which the joining side turns into exit status 101.
  try {
    job->result = build_app_context(*job->files);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "creating the generated application context panicked: %s\n", e.what());
  }
  return nullptr;
}

}  // namespace

AppContext build_app_context_on_thread(const EmbeddedTable& files) {
  ContextJob job{&files, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 8388608 is 8 * 1024 * 1024 bytes.
  pthread_attr_setstacksize(&attr, 8388608);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::exit(101);
  }
  pthread_join(thread, nullptr);
  if (!job.result) std::exit(101);
  return std::move(*job.result);
}

}  // namespace maelo::app
