// Serves SFTP on standard input and output, for OpenSSH's `sftp -D <this program> [root]`.
// Exit status 0 after a normal end, 1 after an error (written to standard error).
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "sftp/server.hpp"
#include "test_support.hpp"

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string root = argc > 1 ? argv[1] : "";
  boost::asio::io_context io;
  auto stream = vexil::sftp::testing::DescriptorStream::New(io.get_executor(), dup(0), dup(1));
  vexil::Error result;
  boost::asio::co_spawn(io, vexil::sftp::ServeSFTP(stream, root), [&](std::exception_ptr e, vexil::Error err) {
    if (e) {
      result = vexil::Error::New("exception");
    } else {
      result = err;
    }
  });
  io.run();
  if (result) {
    std::fprintf(stderr, "sftp server: %s\n", result.Message().c_str());
    return 1;
  }
  return 0;
}
