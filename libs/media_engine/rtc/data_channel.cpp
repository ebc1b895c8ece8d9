/*
 * Wraps libwebrtc data channels, both those made here and those the remote side opens, in one
 * DataChannel implementation. The wrapper registers itself as the libwebrtc observer for its whole
 * life and passes state changes and messages on to at most one observer of its own. Calls in the
 * other direction go straight to the libwebrtc channel.
 */
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include "media_engine/rtc/peer_impl.hpp"

namespace media_engine::rtc::detail {

namespace {

DataChannel::State to_state(webrtc::DataChannelInterface::DataState s) {
    switch (s) {
        case webrtc::DataChannelInterface::kConnecting:
            return DataChannel::State::Connecting;
        case webrtc::DataChannelInterface::kOpen:
            return DataChannel::State::Open;
        case webrtc::DataChannelInterface::kClosing:
            return DataChannel::State::Closing;
        case webrtc::DataChannelInterface::kClosed:
            return DataChannel::State::Closed;
    }
    // Reached only by a value outside the four enumerators, which then counts as closed.
    return DataChannel::State::Closed;
}

class DataChannelImpl final : public DataChannel, public webrtc::DataChannelObserver {
  public:
    // `core` keeps the threads that the channel's calls run on for as long as the channel.
    DataChannelImpl(std::shared_ptr<Core> core,
                    ::rtc::scoped_refptr<webrtc::DataChannelInterface> channel)
        : core_(std::move(core)), channel_(std::move(channel)) {
        channel_->RegisterObserver(this);
    }
    // Unregistering comes before the members go, so no callback can reach a half-destroyed object.
    ~DataChannelImpl() override { channel_->UnregisterObserver(); }

    std::string label() const override { return channel_->label(); }
    State state() const override { return to_state(channel_->state()); }
    // Waits for a callback running on another thread, so once this returns the previous observer
    // gets no further call. The observer is not owned: pass null before destroying it.
    void set_observer(Observer* observer) override {
        std::lock_guard lock(mutex_);
        observer_ = observer;
    }
    bool send(std::span<const std::uint8_t> data, bool binary) override {
        // A channel that is still connecting or already closing refuses the data at once; nothing
        // is queued here for later.
        if (channel_->state() != webrtc::DataChannelInterface::kOpen) return false;
        return channel_->Send(
            webrtc::DataBuffer(::rtc::CopyOnWriteBuffer(data.data(), data.size()), binary));
    }
    void close() override { channel_->Close(); }

    void OnStateChange() override {
        std::lock_guard lock(mutex_);
        if (observer_) observer_->on_state(to_state(channel_->state()));
    }
    void OnMessage(const webrtc::DataBuffer& buffer) override {
        std::lock_guard lock(mutex_);
        if (observer_)
            observer_->on_message({buffer.data.cdata(), buffer.data.size()}, buffer.binary);
    }

  private:
    // Declared before the channel, so it is destroyed after it: releasing the channel still finds
    // its threads running.
    std::shared_ptr<Core> core_;
    ::rtc::scoped_refptr<webrtc::DataChannelInterface> channel_;
    // Held while the observer is called; recursive, so that the observer may call set_observer
    // from inside its own callback.
    std::recursive_mutex mutex_;
    Observer* observer_ = nullptr;
};

}  // namespace

Result<std::shared_ptr<DataChannel>> PeerImpl::create_data_channel(std::string label,
                                                                   DataChannelOptions options) {
    if (auto bad = open_now(); !bad) return std::unexpected(bad.error());
    webrtc::DataChannelInit init;
    init.ordered = options.ordered;
    // Left unset, the field stays empty, which in libwebrtc means no limit on retransmits.
    if (options.max_retransmits) init.maxRetransmits = *options.max_retransmits;
    auto made = pc_->CreateDataChannelOrError(label, &init);
    if (!made.ok())
        return std::unexpected(rtc_error("the data channel could not be made", made.error()));
    return std::shared_ptr<DataChannel>(std::make_shared<DataChannelImpl>(core_, made.MoveValue()));
}

// Unless the observer keeps the pointer, the wrapper ends with this call and unregisters itself.
void PeerImpl::OnDataChannel(::rtc::scoped_refptr<webrtc::DataChannelInterface> channel) {
    auto wrapped = std::make_shared<DataChannelImpl>(core_, std::move(channel));
    notify([&](PeerObserver& o) { o.on_data_channel(wrapped); });
}

}  // namespace media_engine::rtc::detail
