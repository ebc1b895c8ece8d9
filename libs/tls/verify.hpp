// The per-connection server checks of a client TLS stream; only for translation units that
// include Asio's SSL layer anyway.
#pragma once

#include <expected>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>

namespace tls {

// Before the handshake of one connection to `host`: SNI (for host names, never address
// literals), peer verification and the host-name check.
template <class SslStream>
std::expected<void, std::string> verify_server(SslStream& stream, const std::string& host) {
    boost::system::error_code address_ec;
    boost::asio::ip::make_address(host, address_ec);
    if (address_ec && !SSL_set_tlsext_host_name(stream.native_handle(), host.c_str()))
        return std::unexpected(std::string("TLS: setting the server name failed"));
    stream.set_verify_mode(boost::asio::ssl::verify_peer);
    stream.set_verify_callback(boost::asio::ssl::host_name_verification(host));
    return {};
}

}  // namespace tls
