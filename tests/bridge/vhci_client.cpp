/*
 * Plays the importing side of USB/IP for the tests. ListDevices uses a connection of its own for
 * one device list. A VhciClient keeps its connection: Connect, then Import on the caller's thread,
 * then StartReader, after which ReadLoop alone uses reader_ and queues replies for Next. Senders
 * and ReadLoop share in_lengths_ under mu_, which tells the loop whether data follows a reply.
 */
#include "tests/bridge/vhci_client.h"

#include <sys/socket.h>

#include <algorithm>
#include <utility>

#include "tests/support/relay_process.h"

namespace tolvane::usbiptest {

// `error` may be null and is written only on failure. The time-out applies to each Fill, so a long
// list may take longer in all.
std::optional<std::vector<Device>> ListDevices(int port, std::string* error,
                                               std::chrono::milliseconds timeout) {
  auto fail = [error](std::string text) -> std::optional<std::vector<Device>> {
    if (error != nullptr) *error = std::move(text);
    return std::nullopt;
  };
  UniqueFd fd = testing::ConnectTcp("127.0.0.1", port);
  if (!fd.valid()) return fail("connect failed");
  if (!WriteAll(fd.get(), EncodeOpHeader({kVersion, kOpReqDevlist, 0}))) return fail("write");
  UsbipReader reader(fd.get());
  if (!reader.Fill(kOpHeaderSize + 4, timeout)) return fail("no OP_REP_DEVLIST");
  OpHeader op = DecodeOpHeader(reader.data());
  if (op.version != kVersion || op.code != kOpRepDevlist || op.status != 0) {
    return fail("bad OP_REP_DEVLIST header: code " + std::to_string(op.code) + " status " +
                std::to_string(op.status));
  }
  uint32_t count = GetU32(reader.data() + kOpHeaderSize);
  reader.Consume(kOpHeaderSize + 4);
  std::vector<Device> devices;
  for (uint32_t i = 0; i < count; ++i) {
    if (!reader.Fill(kDeviceSize, timeout)) return fail("device list cut short");
    uint8_t num_interfaces = 0;
    Device d = DecodeDevice(reader.data(), &num_interfaces);
    reader.Consume(kDeviceSize);
    // Interfaces come right after their own record, before the next device. With none, Fill(0)
    // succeeds at once; the most, 255, need 1020 bytes.
    if (!reader.Fill(4u * num_interfaces, timeout)) return fail("interfaces cut short");
    for (uint8_t j = 0; j < num_interfaces; ++j) {
      const uint8_t* p = reader.data() + 4 * j;
      d.interfaces.push_back({p[0], p[1], p[2]});
    }
    reader.Consume(4u * num_interfaces);
    devices.push_back(std::move(d));
  }
  return devices;
}

std::unique_ptr<VhciClient> VhciClient::Connect(int port) {
  UniqueFd fd = testing::ConnectTcp("127.0.0.1", port);
  if (!fd.valid()) return nullptr;
  return std::unique_ptr<VhciClient>(new VhciClient(std::move(fd)));
}

// reader_ takes its descriptor from fd_, so fd_ must be declared before it in the class.
VhciClient::VhciClient(UniqueFd fd) : fd_(std::move(fd)), reader_(fd_.get()) {}

// The shutdown comes first because it wakes a ReadLoop waiting for a header; joining before it
// could block for hours. Without StartReader there is no thread to join.
VhciClient::~VhciClient() {
  ::shutdown(fd_.get(), SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
}

// Must finish before StartReader, as both read through reader_. A refusal still counts as
// answered: a busy device gives status 2, answered true and no device.
ImportReply VhciClient::Import(std::string_view busid, std::chrono::milliseconds timeout) {
  ImportReply r;
  std::string req = EncodeOpHeader({kVersion, kOpReqImport, 0});
  PutFixed(req, busid, kBusIdSize);
  if (!WriteAll(fd_.get(), req)) {
    r.error = "write failed";
    return r;
  }
  if (!reader_.Fill(kOpHeaderSize, timeout)) {
    r.error = reader_.timed_out() ? "no OP_REP_IMPORT in time" : "closed before OP_REP_IMPORT";
    return r;
  }
  OpHeader op = DecodeOpHeader(reader_.data());
  if (op.version != kVersion || op.code != kOpRepImport) {
    r.error = "not an OP_REP_IMPORT: version " + std::to_string(op.version) + " code " +
              std::to_string(op.code);
    return r;
  }
  reader_.Consume(kOpHeaderSize);
  r.status = op.status;
  if (op.status == kStOk) {
    if (!reader_.Fill(kDeviceSize, timeout)) {
      r.error = "OP_REP_IMPORT without its device";
      return r;
    }
    r.device = DecodeDevice(reader_.data(), nullptr);
    reader_.Consume(kDeviceSize);
  }
  r.answered = true;
  return r;
}

void VhciClient::StartReader() {
  thread_ = std::thread([this] { ReadLoop(); });
}

void VhciClient::ReadLoop() {
  // The 24 hours stand for no time-out; the loop normally ends when the connection does.
  while (reader_.Fill(kUrbHeaderSize, std::chrono::hours(24))) {
    Ret r;
    r.header = DecodeUrbHeader(reader_.data());
    reader_.Consume(kUrbHeaderSize);
    // Data follows the RET_SUBMIT of an IN transfer only; the reply does not say its
    // direction, so, as vhci-hcd does, the client looks up what it submitted under the seqnum.
    size_t n = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = in_lengths_.find(r.header.seqnum);
      // Only the presence of the entry counts; the size comes from the reply. An IN of 512 bytes
      // answered with actual_length 18 is followed by 18 bytes, while an OUT's actual_length
      // brings none.
      if (it != in_lengths_.end()) {
        if (r.header.command == kRetSubmit) n = r.header.actual_length();
        in_lengths_.erase(it);
      }
    }
    r.data.resize(n);
    // Runs without mu_, so Send and Next are not held up by a slow payload. A reply whose data is
    // cut short is not queued.
    if (n > 0 && !reader_.ReadInto(r.data.data(), n, std::chrono::seconds(30))) break;
    std::lock_guard<std::mutex> lock(mu_);
    rets_.push_back(std::move(r));
    cv_.notify_all();
  }
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool VhciClient::Send(const UrbHeader& h, std::string_view data) {
  iovec v{const_cast<char*>(data.data()), data.size()};
  return SendV(h, &v, data.empty() ? 0 : 1);
}

bool VhciClient::SendV(const UrbHeader& h, const iovec* data, int count) {
  // Recorded before the write, since the reply may arrive before WriteAllV returns; without the
  // entry ReadLoop would parse the payload as the next header.
  if (h.command == kCmdSubmit && h.direction == kDirIn) {
    std::lock_guard<std::mutex> lock(mu_);
    in_lengths_[h.seqnum] = h.transfer_buffer_length();
  }
  std::string head = EncodeUrbHeader(h);
  // One header and up to three data pieces, as many as Pattern::Slices gives. Copying the entries
  // spares the caller's array, which WriteAllV would change.
  iovec v[4] = {{head.data(), head.size()}};
  for (int i = 0; i < count && i < 3; ++i) v[1 + i] = data[i];
  return WriteAllV(fd_.get(), v, 1 + std::min(count, 3));
}

// Replies queued before the connection closed are still handed out; nullopt means a time-out, or
// closed with nothing left.
std::optional<Ret> VhciClient::Next(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, timeout, [this] { return !rets_.empty() || closed_; });
  if (rets_.empty()) return std::nullopt;
  Ret r = std::move(rets_.front());
  rets_.pop_front();
  return r;
}

// Needs the queue emptied through Next as well: with a reply left in it, this waits out the
// time-out and returns false.
bool VhciClient::WaitClosed(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return closed_ && rets_.empty(); });
}

size_t VhciClient::Queued() {
  std::lock_guard<std::mutex> lock(mu_);
  return rets_.size();
}

}  // namespace tolvane::usbiptest
