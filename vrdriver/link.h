// The driver's end of the link to the host (127.0.0.1:7440): the network thread that connects,
// receives and acts on enable, tracking and key-frame messages; the send thread that writes the
// driver's own messages from a small queue; and how a tracking record reaches SteamVR.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/net.h"
#include "vrdriver/track_packet.h"

namespace zc::vrd {

inline constexpr uint16_t kLinkPort = 7440;
inline constexpr size_t kSendQueueMax = 7;

using LinkMessage = std::vector<uint8_t>;

// One complete link frame: type, payload length (32-bit big-endian), payload.
LinkMessage linkFrame(uint8_t type, const void* payload, size_t n);

// Queues one complete link frame. With kSendQueueMax waiting, the oldest is dropped first; a
// dropped video frame ('F') makes the next picture a key frame, since the headset's decoder
// would otherwise go on predicting from a picture it never got.
void queueSend(LinkMessage msg);
// The messages waiting (tests).
std::vector<LinkMessage> sendQueueSnapshot();
void clearSendQueue();

// Acts on one frame from the host ('Q' tracking, 'E' enable, 'K' key frame; others skipped).
void handleHostFrame(uint8_t type, const uint8_t* payload, uint32_t length);
// The enable message (8 bytes: enable, fps, hevc, refresh-only, kbps big-endian).
void handleEnable(const uint8_t* p);

// Gives SteamVR the newest tracking record: head pose, eye distance, both controllers.
void applyTracking();
// Forgets the last eye distance given to SteamVR (a new Init starts from nothing).
void resetEyeDistance();
// p = position x, y, z and orientation x, y, z, w.
void applyPose(uint32_t index, const float p[7], bool valid);
// The latest tracking record (defaults before the first one).
TrackPacket trackSnapshot();

// One attempt to reach the host (at most 1 s; invalid when it is not there). Small writes go
// out at once: a tracking-paced link must not hold a message back for an acknowledgement.
TcpConn connectToHost(uint16_t port);

// Thread bodies. They run while g_run is true; stopLinkThreads() wakes every wait they make
// (the queue wait, the reconnect pause, a blocked receive or send) so they end promptly.
void netThread(uint16_t port);
void sendThread();
// Clears g_run and wakes both link threads (callers join them afterwards).
void stopLinkThreads();
// True while a connection to the host is up.
bool linkConnected();

}  // namespace zc::vrd
