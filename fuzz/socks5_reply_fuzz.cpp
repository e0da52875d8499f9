// The proxy's replies as the client reads them: any bytes give a verdict and, for an accepted CONNECT
// reply, the length of the bound address that follows.
#include <array>
#include <cstdint>
#include <cstring>

#include "input.hpp"
#include "socket/socks5_wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tovi::socket::socks5;
    if (size < 8) return 0;
    std::array<std::uint8_t, 2> two{};
    std::array<std::uint8_t, 4> four{};
    std::memcpy(two.data(), data, 2);
    std::memcpy(four.data(), data + 4, 4);
    for (bool credentials : {false, true}) {
        const auto offered = Greeting::offering(credentials);
        const auto method = MethodChoice::parse(two).check(offered);
        if (auto* chosen = std::get_if<Method>(&method); chosen && *chosen == user_password && !credentials)
            fuzz::fail("a method that was not offered is never taken");
    }
    std::memcpy(two.data(), data + 2, 2);
    (void)PasswordReply::parse(two).check();
    const auto head = ReplyHead::parse(four);
    if (!head.check()) {
        const auto length = head.address_length();
        if (length && *length != 4 && *length != 16) fuzz::fail("a bound address is 4 or 16 bytes or a domain");
    }
    return 0;
}
