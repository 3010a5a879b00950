#pragma once

// The receive-quality settings that the client connection fills and the
// sources apply (host integers; field names as in the client's
// configuration). On the wire they travel as a qos_settings_block.
struct QoSSettings {
  int retransmission_interval = -1;  // ms; the client sets -1
  int max_latency = 0;               // ms; the client clamps it to 16000
  int recovery_delay = 0;            // initial hold delay in ms
  int optional_1 = -1;               // first optional receiver limit, -1 when not set
  int optional_2 = -1;               // second optional receiver limit, -1 when not set
  int latency_mode = 0;              // a pelk::latency_mode
  bool stuff_null_on_unrecovered = false;
  bool fixed_end_to_end_delay = false;
  unsigned max_jitter = 0;           // ms; carried, not read by the sources
  unsigned char reserved = 0;
};
