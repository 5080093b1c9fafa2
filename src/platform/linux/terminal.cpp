#include "platform/terminal.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/system_error.hpp"

namespace vexil::platform {

namespace {

using linux_impl::errnoError;

class Tty final : public Terminal {
 public:
  Tty(int fd, termios saved) : fd_(fd), saved_(saved) {}
  ~Tty() override {
    ::tcsetattr(fd_, TCSAFLUSH, &saved_);
    ::close(fd_);
  }

  Error Write(std::string_view text) override {
    while (!text.empty()) {
      ssize_t n = ::write(fd_, text.data(), text.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Errorf("write terminal: %w", errnoError(errno));
      }
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  Result<std::optional<unsigned char>> ReadKey() override {
    for (;;) {
      unsigned char c = 0;
      ssize_t n = ::read(fd_, &c, 1);
      if (n == 1) {
        // Ctrl+D at the start of an answer is the end of input, as in a cooked terminal.
        if (c == 0x04) return std::optional<unsigned char>();
        return std::optional<unsigned char>(c);
      }
      if (n == 0) return std::optional<unsigned char>();
      if (errno != EINTR) return Errorf("read terminal: %w", errnoError(errno));
    }
  }

 private:
  int fd_;
  termios saved_;
};

}  // namespace

Result<std::unique_ptr<Terminal>> OpenControllingTerminal() {
  int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Errorf("open controlling terminal: %w", errnoError(errno));
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) {
    Error err = Errorf("open controlling terminal: %w", errnoError(errno));
    ::close(fd);
    return err;
  }
  termios raw = saved;
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSAFLUSH, &raw) != 0) {
    Error err = Errorf("open controlling terminal: %w", errnoError(errno));
    ::close(fd);
    return err;
  }
  return std::unique_ptr<Terminal>(new Tty(fd, saved));
}

}  // namespace vexil::platform
