/*
 * Builds one TLS client context on first use and returns the same one afterwards.
 */
#include "tls/client.hpp"

#include <boost/asio/ssl.hpp>

namespace tls {

ClientContext::ClientContext() = default;
// Defined here because the unique_ptr's deleter needs the complete context type.
ClientContext::~ClientContext() = default;

boost::asio::ssl::context& ClientContext::context() {
    if (!context_) {
        context_ =
            std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
        boost::system::error_code ec;
        context_->set_default_verify_paths(ec);
        context_->set_verify_mode(boost::asio::ssl::verify_peer);
    }
    return *context_;
}

}  // namespace tls
