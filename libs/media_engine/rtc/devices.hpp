// The pieces libwebrtc is given in place of its own audio device handling: `PlayoutMixer`, the
// audio mixer that never mixes but lets the engine pull each remote stream per 10 ms, and
// `ClockDevice`, an audio device module without devices (the engine owns the real ones and is
// the playout clock), plus the local audio and video sources.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "api/audio/audio_frame.h"
#include "api/audio/audio_mixer.h"
#include "api/media_stream_interface.h"
#include "api/notifier.h"
#include "media/base/adapted_video_track_source.h"
#include "media_engine/rtc/peer.hpp"
#include "modules/audio_device/include/audio_device.h"

namespace media_engine::rtc::detail {

// The visitor of the pull in progress on this thread; the remote tracks' taps hand their audio
// to it while `PlayoutMixer::pull` decodes.
RemoteAudioVisitor*& current_visitor() noexcept;

// Keeps the list of remote streams that libwebrtc registers and has them decoded on demand. Each
// stream's sound leaves on its own through its tap, so no samples are added up here; that is left
// to the visitor.
class PlayoutMixer : public webrtc::AudioMixer {
  public:
    bool AddSource(Source* source) override;
    // A pull holds the mutex to its end, so once this returns no pull is still using the source
    // and its owner may destroy it.
    void RemoveSource(Source* source) override;
    // libwebrtc's own playout path (unused: the device module never asks) gets silence.
    void Mix(size_t channels, webrtc::AudioFrame* frame) override;

    // Calls the visitor on the calling thread, before returning. The visitor must not add or
    // remove a source from inside, since the mutex is held and is not recursive.
    void pull(RemoteAudioVisitor& visitor) noexcept;

  private:
    std::mutex mutex_;
    // Not owned and free of duplicates; each source has to be removed before it is destroyed.
    std::vector<Source*> sources_;
    // Overwritten by each source in turn during a pull, under the mutex.
    webrtc::AudioFrame frame_;
};

// On a remote audio track: receives its decoded 10 ms while the mixer pulls and passes it on
// downmixed to mono.
class AudioTap final : public webrtc::AudioTrackSinkInterface {
  public:
    explicit AudioTap(std::string track_id) : track_id_(std::move(track_id)) {}
    void OnData(const void* data, int bits_per_sample, int sample_rate, size_t channels,
                size_t frames) override;

  private:
    const std::string track_id_;
    // The span handed to the visitor points in here and is overwritten by the next block, so a
    // visitor that needs the samples later has to copy them.
    std::array<std::int16_t, kAudioFrameSamples> mono_{};
};

// Satisfies libwebrtc's device interface without opening any hardware. Init, start and stop calls
// only set flags that the matching queries read back, and device selection succeeds without
// effect. What it doesn't offer, such as volume, mute and built-in effects, is reported as
// unavailable and fails with -1.
class ClockDevice : public webrtc::AudioDeviceModule {
  public:
    int32_t ActiveAudioLayer(AudioLayer* layer) const override {
        *layer = kDummyAudio;
        return 0;
    }
    // The transport is not kept, so this device never asks for playout samples and never delivers
    // recorded ones.
    int32_t RegisterAudioCallback(webrtc::AudioTransport*) override { return 0; }
    int32_t Init() override {
        initialized_ = true;
        return 0;
    }
    int32_t Terminate() override {
        initialized_ = false;
        return 0;
    }
    bool Initialized() const override { return initialized_; }
    // One device is reported in each direction, with an empty name, although there is nothing
    // behind it.
    int16_t PlayoutDevices() override { return 1; }
    int16_t RecordingDevices() override { return 1; }
    int32_t PlayoutDeviceName(uint16_t, char name[webrtc::kAdmMaxDeviceNameSize],
                              char guid[webrtc::kAdmMaxGuidSize]) override {
        return fill_name(name, guid);
    }
    int32_t RecordingDeviceName(uint16_t, char name[webrtc::kAdmMaxDeviceNameSize],
                                char guid[webrtc::kAdmMaxGuidSize]) override {
        return fill_name(name, guid);
    }
    int32_t SetPlayoutDevice(uint16_t) override { return 0; }
    int32_t SetPlayoutDevice(WindowsDeviceType) override { return 0; }
    int32_t SetRecordingDevice(uint16_t) override { return 0; }
    int32_t SetRecordingDevice(WindowsDeviceType) override { return 0; }
    int32_t PlayoutIsAvailable(bool* available) override { return yes(available); }
    int32_t InitPlayout() override {
        playout_initialized_ = true;
        return 0;
    }
    bool PlayoutIsInitialized() const override { return playout_initialized_; }
    int32_t RecordingIsAvailable(bool* available) override { return yes(available); }
    int32_t InitRecording() override {
        recording_initialized_ = true;
        return 0;
    }
    bool RecordingIsInitialized() const override { return recording_initialized_; }
    // Starts no thread and doesn't check for InitPlayout. StopPlayout leaves the initialized flag
    // set, so playout can start again without a new InitPlayout.
    int32_t StartPlayout() override {
        playing_ = true;
        return 0;
    }
    int32_t StopPlayout() override {
        playing_ = false;
        return 0;
    }
    bool Playing() const override { return playing_; }
    int32_t StartRecording() override {
        recording_ = true;
        return 0;
    }
    int32_t StopRecording() override {
        recording_ = false;
        return 0;
    }
    bool Recording() const override { return recording_; }
    int32_t InitSpeaker() override { return 0; }
    bool SpeakerIsInitialized() const override { return true; }
    int32_t InitMicrophone() override { return 0; }
    bool MicrophoneIsInitialized() const override { return true; }
    int32_t SpeakerVolumeIsAvailable(bool* available) override { return no(available); }
    // This and the other volume and mute calls that return -1 leave their out parameters
    // untouched, so a caller has to check the result before reading the value.
    int32_t SetSpeakerVolume(uint32_t) override { return -1; }
    int32_t SpeakerVolume(uint32_t*) const override { return -1; }
    int32_t MaxSpeakerVolume(uint32_t*) const override { return -1; }
    int32_t MinSpeakerVolume(uint32_t*) const override { return -1; }
    int32_t MicrophoneVolumeIsAvailable(bool* available) override { return no(available); }
    int32_t SetMicrophoneVolume(uint32_t) override { return -1; }
    int32_t MicrophoneVolume(uint32_t*) const override { return -1; }
    int32_t MaxMicrophoneVolume(uint32_t*) const override { return -1; }
    int32_t MinMicrophoneVolume(uint32_t*) const override { return -1; }
    int32_t SpeakerMuteIsAvailable(bool* available) override { return no(available); }
    int32_t SetSpeakerMute(bool) override { return -1; }
    int32_t SpeakerMute(bool*) const override { return -1; }
    int32_t MicrophoneMuteIsAvailable(bool* available) override { return no(available); }
    int32_t SetMicrophoneMute(bool) override { return -1; }
    int32_t MicrophoneMute(bool*) const override { return -1; }
    int32_t StereoPlayoutIsAvailable(bool* available) const override { return yes(available); }
    // Accepts either setting and stores neither; StereoPlayout answers false in both cases.
    int32_t SetStereoPlayout(bool) override { return 0; }
    int32_t StereoPlayout(bool* enabled) const override { return no(enabled); }
    int32_t StereoRecordingIsAvailable(bool* available) const override { return no(available); }
    // Recording counts as mono: turning stereo on fails, while turning it off succeeds because
    // that is already the state.
    int32_t SetStereoRecording(bool enable) override { return enable ? -1 : 0; }
    int32_t StereoRecording(bool* enabled) const override { return no(enabled); }
    int32_t PlayoutDelay(uint16_t* delay_ms) const override {
        *delay_ms = 0;
        return 0;
    }
    bool BuiltInAECIsAvailable() const override { return false; }
    bool BuiltInAGCIsAvailable() const override { return false; }
    bool BuiltInNSIsAvailable() const override { return false; }
    // Fails for false as well as for true, as there is no effect to switch.
    int32_t EnableBuiltInAEC(bool) override { return -1; }
    int32_t EnableBuiltInAGC(bool) override { return -1; }
    int32_t EnableBuiltInNS(bool) override { return -1; }

  private:
    static int32_t yes(bool* b) {
        *b = true;
        return 0;
    }
    static int32_t no(bool* b) {
        *b = false;
        return 0;
    }
    static int32_t fill_name(char* name, char* guid) {
        // The name is written without a check and must point to a buffer, while the guid may be
        // null.
        name[0] = '\0';
        if (guid) guid[0] = '\0';
        return 0;
    }
    // Atomic, so that a query on one thread can read a flag while another sets it. The flags are
    // independent: no method checks one before changing another.
    std::atomic<bool> initialized_{false};
    std::atomic<bool> playout_initialized_{false};
    std::atomic<bool> recording_initialized_{false};
    std::atomic<bool> playing_{false};
    std::atomic<bool> recording_{false};
};

// Local audio: what is pushed goes to every track made from the source.
class PushAudioSource : public webrtc::Notifier<webrtc::AudioSourceInterface> {
  public:
    // Live from construction on; no method here ends the source or changes its state.
    SourceState state() const override { return kLive; }
    bool remote() const override { return false; }
    void AddSink(webrtc::AudioTrackSinkInterface* sink) override;
    void RemoveSink(webrtc::AudioTrackSinkInterface* sink) override;

    void push(std::span<const std::int16_t, kAudioFrameSamples> mono) noexcept;
    // Left and right are interleaved, hence twice the samples, while the sinks are told the same
    // frame count as for mono.
    void push_stereo(std::span<const std::int16_t, 2 * kAudioFrameSamples> stereo) noexcept;

  private:
    // Held while the sinks run, so RemoveSink waits for a push in progress, and a sink must not
    // add or remove sinks from within OnData.
    std::mutex mutex_;
    std::vector<webrtc::AudioTrackSinkInterface*> sinks_;
};

// Local video: each pushed frame is copied, fitted to the size and rate libwebrtc currently wants,
// and sent on to the tracks made from this source. Size and rate decisions are the base class's;
// this class adds only the screencast flag.
class PushVideoSource : public ::rtc::AdaptedVideoTrackSource {
  public:
    SourceState state() const override { return kLive; }
    bool remote() const override { return false; }
    // Screen content: the encoder works in its screen-content mode.
    bool is_screencast() const override { return screencast_.load(std::memory_order_acquire); }
    // An explicit false asks for no denoising, whereas an empty optional would leave the choice to
    // the encoder's default.
    absl::optional<bool> needs_denoising() const override { return false; }

    // Set before a track is made from the source.
    void set_screencast(bool on) { screencast_.store(on, std::memory_order_release); }
    // Returns nothing when a frame is dropped, be it for a zero size, a null plane or the
    // adapter's refusal, so the caller can't tell it from one that was sent.
    void push(const I420View& frame, std::int64_t timestamp_us);

  private:
    std::atomic<bool> screencast_{false};
};

}  // namespace media_engine::rtc::detail
