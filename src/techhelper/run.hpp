#pragma once
// The helper's run loop: reads "start", opens the loopback port, answers "ready", then serves
// until "disconnect", the end of the input, the lease's expiry, an error or the end of ctx.
//
//   Error err = co_await techhelper::Run(ctx, platform::ReadStdin, platform::WriteStdout);
#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "techhelper/dialer.hpp"
#include "techhelper/input.hpp"

namespace vexil::techhelper {

inline const Error ErrLegacyTransport = NewSentinel(
    "legacy Tailscale transport is retired in this build; use the migration-capable release to complete verified "
    "relay migration before upgrading");
inline const Error ErrFirstNotStart = NewSentinel("first transport-helper message must be start");
inline const Error ErrUnsupportedTransport = NewSentinel("unsupported transport");
inline const Error ErrLegacyCredential = NewSentinel("relay start must not contain a legacy transport credential");
inline const Error ErrInvalidHelperEnvelope = NewSentinel("invalid helper envelope");
inline const Error ErrInvalidTicketResponse = NewSentinel("invalid relay ticket response");
inline const Error ErrUnsupportedControl = NewSentinel("unsupported relay control");

struct RunOptions {
  // The ticket wait and TLS settings of the relay dials.
  DialerOptions dialer;
};

// Runs the helper on `in` (read on a thread of its own) and `out`. No error for "disconnect", the
// end of the input after "start", and the lease's expiry; otherwise the error that ended it (the
// end of ctx gives ctx's error).
boost::asio::awaitable<Error> Run(Context ctx, InputFunc in, OutputFunc out, RunOptions options = {});

// Writes messages to out one whole line at a time, whichever task calls it.
EmitFunc NewWriter(OutputFunc out);

}  // namespace vexil::techhelper
