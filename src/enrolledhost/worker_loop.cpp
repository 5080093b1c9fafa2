#include "enrolledhost/worker_loop.hpp"

namespace vexil::enrolledhost {

boost::asio::awaitable<Error> Run(Context, Config) {
  co_return Errorf("enrolled worker loop is not available in this build");
}

}  // namespace vexil::enrolledhost
