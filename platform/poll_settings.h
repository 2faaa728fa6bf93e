#pragma once

// Whether a watch polls the parts of its tree that live on file systems
// whose changes made elsewhere (by a file server, another client, a FUSE
// daemon or a virtual machine's host) raise no event here.

namespace treewatch {

enum class PollMode : unsigned char {
  Auto,    // poll the mounts known to be blind, and nothing else
  Always,  // poll every watched tree, local ones too
  Never,
};

// A second is well within the two seconds a change on a share may take to
// be reported, and costs a few percent of a core for 20,000 entries.
inline constexpr int kDefaultPollIntervalMs = 1000;

struct PollSettings {
  PollMode mode = PollMode::Auto;
  int interval_ms = kDefaultPollIntervalMs;
  // Whether the first fallback to polling is told on standard error.
  bool notice = true;
};

}  // namespace treewatch
