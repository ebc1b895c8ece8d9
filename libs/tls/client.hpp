// TLS for the client's outgoing connections (the chat gateway, the media server's signalling):
// one verifying context from the system's CA store, and the per-connection server name checks.
// The per-connection checks are in tls/verify.hpp, for the sources that include Asio's SSL.
#pragma once

#include <memory>

namespace boost::asio::ssl {
class context;
}

namespace tls {

// The settings every wss connection of an owner shares, made when the first needs them.
class ClientContext {
  public:
    ClientContext();
    ~ClientContext();
    ClientContext(const ClientContext&) = delete;
    ClientContext& operator=(const ClientContext&) = delete;

    boost::asio::ssl::context& context();

  private:
    std::unique_ptr<boost::asio::ssl::context> context_;
};

}  // namespace tls
