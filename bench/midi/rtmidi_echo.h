// The reference of the MIDI round-trip benchmarks: RtMidi's echo, an input callback that sends
// every message on through an RtMidiOut. Two JACK clients, so it crosses the same two hops as ours
// (driver -> echo -> driver) and closes no cycle with a one-client driver.
#pragma once

#include <rtmidi/RtMidi.h>

#include <chrono>
#include <thread>
#include <vector>

#include "jack_driver.h"

namespace morva::bench {

inline Figures rtmidi_echo_round_trip(Driver& driver, Encode encode) {
  RtMidiOut out(RtMidi::UNIX_JACK, "rtmidi-echo-out");
  RtMidiIn in(RtMidi::UNIX_JACK, "rtmidi-echo-in", 4096);
  out.openVirtualPort("out");
  jack_connect(driver.client, "rtmidi-echo-out:out", driver.return_port());
  in.setCallback([](double, std::vector<unsigned char>* m, void* o) { static_cast<RtMidiOut*>(o)->sendMessage(m); }, &out);
  in.openVirtualPort("in");
  jack_connect(driver.client, "driver:out", "rtmidi-echo-in:in");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const Figures figures = run(driver, encode);
  // RtMidi's JACK output frees its ring before it closes its client: the ports close first, and
  // the pause lets a process callback that already passed its port check end.
  in.closePort();
  out.closePort();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return figures;
}

}  // namespace morva::bench
