#pragma once
// Command words that work on the enrolled Host's state store: "status" and script enrollment.
#include <cstdio>
#include <span>
#include <string>

#include "app/host/emitter.hpp"
#include "base/error.hpp"
#include "persistent/store.hpp"

namespace vexil::app {

// "status": the stored identity as {"device_id","host_version","ok","tenant_id"}.
Error statusCommand(persistent::Store& store, lockedEmitter& out);

// "enroll": spends the enrollment code read from `in` at the Bridge named by --bridge-url and
// stores the identity; no service is installed. An enrolled machine is refused before anything
// is read.
Error enrollCommand(persistent::Store& store, std::span<const std::string> flags, lockedEmitter& out,
                    std::FILE* in = stdin);

}  // namespace vexil::app
