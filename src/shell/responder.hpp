// How a backend answers one command call; the shell's Invocation guarantees a single answer.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace shell::detail {

struct Responder {
    virtual ~Responder() = default;
    virtual void resolve(nlohmann::json value) = 0;
    virtual void reject(std::string text) = 0;
};

}  // namespace shell::detail
