/*
 * Marks an io_context as run by one thread by adding an empty service to it, then uses that
 * service's presence to answer questions about executors. A plain executor of a marked context
 * counts as serial on its own. Only the two strand types named here count as serial otherwise.
 * serial_executor, is_serial and running_serially_here all build on on_one_thread_loop.
 */
#include "async/one_thread.hpp"

#include <asio/strand.hpp>

#include <typeinfo>

namespace tovrin_mcp::async {

namespace {

using Plain = asio::io_context::executor_type;
using PlainStrand = asio::strand<Plain>;
using AnyStrand = asio::strand<asio::any_io_executor>;

// Present in an io_context's services when one thread alone runs it.
class OneThreadLoop final : public asio::execution_context::service {
 public:
  // Key by which has_service and use_service find this service; its presence alone is the mark.
  static inline asio::execution_context::id id;
  explicit OneThreadLoop(asio::execution_context& context) : asio::execution_context::service(context) {}

 private:
  void shutdown() override {}
};

// The plain io_context executor inside `executor`, or null. (`target` does
// not check the type by itself.)
const Plain* plain_of(const asio::any_io_executor& executor) {
  if (executor.target_type() != typeid(Plain)) return nullptr;
  return executor.target<Plain>();
}

}  // namespace

// use_service creates the service only on the first call, so marking the same context twice is
// harmless.
void mark_one_thread(asio::io_context& io) { asio::use_service<OneThreadLoop>(io); }

bool on_one_thread_loop(const asio::any_io_executor& executor) {
  const Plain* plain = plain_of(executor);
  return plain != nullptr && asio::has_service<OneThreadLoop>(plain->context());
}

asio::any_io_executor serial_executor(const asio::any_io_executor& executor) {
  if (on_one_thread_loop(executor)) return executor;
  // Each call makes a new strand, so two calls give two strands whose handlers may run at once.
  return asio::make_strand(executor);
}

bool is_serial(const asio::any_io_executor& executor) {
  const std::type_info& type = executor.target_type();
  return type == typeid(PlainStrand) || type == typeid(AnyStrand) || on_one_thread_loop(executor);
}

bool running_serially_here(const asio::any_io_executor& executor) {
  const std::type_info& type = executor.target_type();
  if (type == typeid(PlainStrand)) return executor.target<PlainStrand>()->running_in_this_thread();
  if (type == typeid(AnyStrand)) return executor.target<AnyStrand>()->running_in_this_thread();
  // Any executor type other than these three, such as a thread pool's, gives false here.
  return on_one_thread_loop(executor) && executor.target<Plain>()->running_in_this_thread();
}

}  // namespace tovrin_mcp::async
