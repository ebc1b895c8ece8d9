/*
 * Moves audio and video between the engine and libwebrtc in both directions. For remote sound, a
 * pull publishes its visitor in a thread-local slot and asks each source for 10 ms; the decoded
 * block arrives at the track's AudioTap on the same thread, which finds the visitor there and
 * hands it mono samples. For local media, the push sources pass blocks to their registered sinks
 * and frames to libwebrtc's video adapter.
 */
#include "media_engine/rtc/devices.hpp"

#include <algorithm>

#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"

namespace media_engine::rtc::detail {

RemoteAudioVisitor*& current_visitor() noexcept {
    // One slot per thread, so a tap called on any other thread finds null and drops its data.
    thread_local RemoteAudioVisitor* visitor = nullptr;
    return visitor;
}

bool PlayoutMixer::AddSource(Source* source) {
    std::lock_guard lock(mutex_);
    if (std::find(sources_.begin(), sources_.end(), source) != sources_.end()) return false;
    sources_.push_back(source);
    return true;
}

void PlayoutMixer::RemoveSource(Source* source) {
    std::lock_guard lock(mutex_);
    std::erase(sources_, source);
}

// Null data marks the frame as muted, so it reads as silence without samples being written.
void PlayoutMixer::Mix(size_t channels, webrtc::AudioFrame* frame) {
    frame->UpdateFrame(0, nullptr, kAudioFrameSamples, kAudioRate,
                       webrtc::AudioFrame::kNormalSpeech, webrtc::AudioFrame::kVadUnknown,
                       channels);
}

void PlayoutMixer::pull(RemoteAudioVisitor& visitor) noexcept {
    // The lock keeps a stream from going away while it decodes. The pull runs on the sound
    // server's thread and never waits for it: while a stream is being added or removed, this
    // block is silence.
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock) return;
    current_visitor() = &visitor;
    // The frame is only scratch space and the result is not looked at: the sound leaves through
    // the taps during this call.
    for (Source* source : sources_) source->GetAudioFrameWithInfo(kAudioRate, &frame_);
    current_visitor() = nullptr;
}

void AudioTap::OnData(const void* data, int bits_per_sample, int sample_rate, size_t channels,
                      size_t frames) {
    RemoteAudioVisitor* visitor = current_visitor();
    // Only the pull's own 10 ms count; anything else (libwebrtc's playout, were it ever asked)
    // is not ours to forward.
    if (!visitor || bits_per_sample != 16 || sample_rate != kAudioRate ||
        frames != kAudioFrameSamples || channels == 0)
        return;
    const auto* pcm = static_cast<const std::int16_t*>(data);
    if (channels == 1) {
        std::copy_n(pcm, kAudioFrameSamples, mono_.begin());
    } else {
        for (std::size_t f = 0; f < kAudioFrameSamples; ++f) {
            int sum = 0;
            // Samples are interleaved, so frame f starts at f * channels. The sum is an int
            // because two 16-bit samples can exceed 16 bits: 30000 and 20000 add up to 50000 and
            // average to 25000.
            for (std::size_t c = 0; c < channels; ++c) sum += pcm[f * channels + c];
            // The cast keeps the division signed; dividing by a size_t would turn a negative sum
            // into a huge positive number.
            mono_[f] = static_cast<std::int16_t>(sum / static_cast<int>(channels));
        }
    }
    visitor->on_audio(track_id_, mono_);
}

void PushAudioSource::AddSink(webrtc::AudioTrackSinkInterface* sink) {
    std::lock_guard lock(mutex_);
    // A sink added twice is stored once, so it doesn't get each block double.
    if (std::find(sinks_.begin(), sinks_.end(), sink) == sinks_.end()) sinks_.push_back(sink);
}

void PushAudioSource::RemoveSink(webrtc::AudioTrackSinkInterface* sink) {
    std::lock_guard lock(mutex_);
    std::erase(sinks_, sink);
}

void PushAudioSource::push(std::span<const std::int16_t, kAudioFrameSamples> mono) noexcept {
    std::lock_guard lock(mutex_);
    // With no sinks the block is simply dropped.
    for (auto* sink : sinks_) sink->OnData(mono.data(), 16, kAudioRate, 1, kAudioFrameSamples);
}

void PushAudioSource::push_stereo(
    std::span<const std::int16_t, 2 * kAudioFrameSamples> stereo) noexcept {
    std::lock_guard lock(mutex_);
    for (auto* sink : sinks_) sink->OnData(stereo.data(), 16, kAudioRate, 2, kAudioFrameSamples);
}

void PushVideoSource::push(const I420View& f, std::int64_t timestamp_us) {
    if (f.width == 0 || f.height == 0 || !f.y || !f.u || !f.v) return;
    const int width = static_cast<int>(f.width);
    const int height = static_cast<int>(f.height);
    // The encoder's wishes (a lower size or rate under load) are met here, before the copy.
    int out_width = 0, out_height = 0, crop_width = 0, crop_height = 0, crop_x = 0, crop_y = 0;
    // False means that this frame is to be skipped to meet the wanted rate. Otherwise the call
    // yields the crop rectangle in the input and the size to scale it to.
    if (!AdaptFrame(width, height, timestamp_us, &out_width, &out_height, &crop_width, &crop_height,
                    &crop_x, &crop_y))
        return;
    ::rtc::scoped_refptr<webrtc::I420Buffer> buffer =
        webrtc::I420Buffer::Copy(width, height, f.y, static_cast<int>(f.stride_y), f.u,
                                 static_cast<int>(f.stride_u), f.v, static_cast<int>(f.stride_v));
    // For a 1920x1080 frame wanted at 960x540, the full copy is made first and its crop rectangle
    // is then scaled into a new buffer. At an unchanged size the copy goes out as it is.
    if (out_width != width || out_height != height) {
        ::rtc::scoped_refptr<webrtc::I420Buffer> scaled =
            webrtc::I420Buffer::Create(out_width, out_height);
        scaled->CropAndScaleFrom(*buffer, crop_x, crop_y, crop_width, crop_height);
        buffer = std::move(scaled);
    }
    OnFrame(webrtc::VideoFrame::Builder()
                .set_video_frame_buffer(buffer)
                .set_timestamp_us(timestamp_us)
                .set_rotation(webrtc::kVideoRotation_0)
                .build());
}

}  // namespace media_engine::rtc::detail
