# Shared by the runs of a voice call (run-voice-test.sh, bench/voice-call/run.sh): source it after
# ../gui/harness.sh, e2e-support.sh and libs/media_engine/tests/pulse/pulse-harness.sh.

# start_call <development server> <media-server folder> <sound server starter>: the development
# server and the fake media server (start_call_servers), the private X server, and the private
# sound server that the given function starts.
start_call() {
  start_call_servers "$1" "$2"
  start_xvfb
  "$3"
}

# stop_call: for an exit trap, after the caller's own processes: the sound server, the servers,
# the X server and `tmp`.
stop_call() {
  stop_pulse
  stop_media_server
  e2e_cleanup
}
