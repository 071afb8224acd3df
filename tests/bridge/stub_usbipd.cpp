/*
 * Plays the exporting side of USB/IP on a loopback port, with made-up devices whose endpoints loop
 * back, check, produce or withhold data. One thread accepts, and each connection gets a thread in
 * Serve, which answers a single list or import request; a granted import goes on in ServeUrbs
 * until the connection ends. The mutex mu_ guards the open descriptors, the current imports, the
 * thread list and the fault count these threads share. Shutdown has a fixed order: stop accepting,
 * shut the sockets down, then join the serving threads.
 */
#include "tests/bridge/stub_usbipd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <utility>

namespace tolvane::usbiptest {
namespace {

using namespace std::chrono_literals;

constexpr auto kOpTimeout = 10s;
constexpr auto kDataTimeout = 30s;
// An attached device may stay quiet for as long as a test likes, so the wait for the next URB is
// in practice ended by the connection, not by this limit.
constexpr auto kIdle = std::chrono::hours(24);
// Checked before any payload is read, as an OUT on endpoint 1 allocates a buffer of the length the
// peer states.
constexpr uint32_t kMaxTransfer = 16u << 20;

std::string DeviceDescriptor(const Device& d) {
  std::string s = {18,
                   1,
                   0x00,
                   0x02,
                   static_cast<char>(d.device_class),
                   static_cast<char>(d.device_subclass),
                   static_cast<char>(d.device_protocol),
                   64};
  // USB descriptors are little-endian: vendor 0x1d50 goes out as 50 1d.
  for (uint16_t v : {d.id_vendor, d.id_product, d.bcd_device}) {
    s.push_back(static_cast<char>(v & 0xff));
    s.push_back(static_cast<char>(v >> 8));
  }
  // Three string indexes of zero, meaning no strings, and one configuration. This brings the
  // descriptor to the 18 bytes its first byte promises.
  s += std::string{0, 0, 0, 1};
  return s;
}

// One configuration, one vendor-specific interface, bulk endpoints 1 and 2 both ways and
// interrupt IN 3.
std::string ConfigurationDescriptor() {
  std::string eps;
  auto ep = [&eps](uint8_t address, uint8_t attributes, uint16_t max_packet, uint8_t interval) {
    eps += std::string{7,
                       5,
                       static_cast<char>(address),
                       static_cast<char>(attributes),
                       static_cast<char>(max_packet & 0xff),
                       static_cast<char>(max_packet >> 8),
                       static_cast<char>(interval)};
  };
  ep(0x01, 2, 512, 0);
  ep(0x81, 2, 512, 0);
  ep(0x02, 2, 512, 0);
  ep(0x82, 2, 512, 0);
  ep(0x83, 3, 64, 4);
  // The 5 is the number of endpoints and has to match the ep calls above.
  std::string iface = {9, 4, 0, 0, 5, static_cast<char>(0xff), 0, 0, 0};
  // The total covers all the parts: 9 + 9 + 5 * 7 = 53. A host usually reads the first 9 bytes to
  // learn it and then asks for the whole.
  uint16_t total = static_cast<uint16_t>(9 + iface.size() + eps.size());
  std::string s = {9,
                   2,
                   static_cast<char>(total & 0xff),
                   static_cast<char>(total >> 8),
                   1,
                   1,
                   0,
                   static_cast<char>(0x80),
                   50};
  return s + iface + eps;
}

}  // namespace

// Four devices that all appear in the list, though only 1-1 and 3-4 can be imported; 1-2 answers
// busy and 2-1 answers no such device.
std::vector<StubDevice> StubUsbipd::DefaultDevices() {
  auto make = [](std::string busid, uint32_t busnum, uint32_t devnum, uint16_t product,
                 uint32_t status, std::vector<Interface> ifs) {
    StubDevice s;
    s.device.path =
        "/sys/devices/pci0000:00/0000:00:14.0/usb" + std::to_string(busnum) + "/" + busid;
    // Moved from only now, since the path above still needs it.
    s.device.busid = std::move(busid);
    s.device.busnum = busnum;
    s.device.devnum = devnum;
    s.device.speed = 3;
    s.device.id_vendor = 0x1d50;
    s.device.id_product = product;
    s.device.bcd_device = 0x0102;
    s.device.configuration_value = 1;
    s.device.num_configurations = 1;
    s.device.interfaces = std::move(ifs);
    s.import_status = status;
    return s;
  };
  return {
      make("1-1", 1, 2, 0x6001, kStOk, {{0xff, 0, 0}}),
      make("1-2", 1, 3, 0x6002, kStDevBusy, {{0x08, 0x06, 0x50}}),
      make("2-1", 2, 5, 0x6003, kStNoDev, {{0x03, 1, 2}, {0x03, 0, 0}}),
      make("3-4", 3, 7, 0x6004, kStOk, {{0xff, 0, 0}}),
  };
}

// With port 0 the kernel chooses the port and getsockname below reads it back. A failure at any
// step gives null, and UniqueFd closes the socket.
std::unique_ptr<StubUsbipd> StubUsbipd::Start(std::vector<StubDevice> devices, int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return nullptr;
  // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return nullptr;
  if (::listen(fd.get(), 128) != 0) return nullptr;
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return nullptr;
  return std::unique_ptr<StubUsbipd>(
      new StubUsbipd(std::move(devices), std::move(fd), ntohs(addr.sin_port)));
}

StubUsbipd::StubUsbipd(std::vector<StubDevice> devices, UniqueFd listener, int port)
    : devices_(std::move(devices)),
      listener_(std::move(listener)),
      wake_(::eventfd(0, EFD_CLOEXEC)),
      port_(port) {
  // Started in the body, when the members the loop uses have been constructed.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

StubUsbipd::~StubUsbipd() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  uint64_t one = 1;
  ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
  (void)ignored;
  // Once the acceptor is joined no connection can be added, so the DropAll that follows reaches
  // each one still open.
  acceptor_.join();
  DropAll();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The threads are taken out and joined without the lock, because Serve needs mu_ to finish;
    // joining under it would deadlock.
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
}

void StubUsbipd::AcceptLoop() {
  while (true) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    // The eventfd is not read, so it stays readable and the wake-up cannot be missed, even if it
    // came before this poll.
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard<std::mutex> lock(mu_);
    // The destructor may have set this after the poll returned. No thread owns the descriptor yet,
    // so it is closed here.
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Listed before its thread starts, so the search at the end of Serve finds it.
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void StubUsbipd::DropAll() {
  std::lock_guard<std::mutex> lock(mu_);
  // A shutdown wakes a thread blocked on the socket but leaves the descriptor open; closing it
  // remains the business of Serve.
  for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
}

int StubUsbipd::OpenImports() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(imported_.size());
}

bool StubUsbipd::WaitOpenImports(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // The count must be exactly n when looked at. If it already is, the call returns without
  // waiting.
  return cv_.wait_for(lock, timeout, [&] { return static_cast<int>(imported_.size()) == n; });
}

int StubUsbipd::Imports() const {
  std::lock_guard<std::mutex> lock(mu_);
  return imports_;
}

int StubUsbipd::Faults() const {
  std::lock_guard<std::mutex> lock(mu_);
  return faults_;
}

void StubUsbipd::Serve(int fd) {
  UniqueFd owned(fd);
  UsbipReader reader(fd);
  bool fault = false;
  // A peer that sends no complete header in time, or just closes, is not counted as a fault.
  if (reader.Fill(kOpHeaderSize, kOpTimeout)) {
    OpHeader op = DecodeOpHeader(reader.data());
    reader.Consume(kOpHeaderSize);
    if (op.version != kVersion) {
      fault = true;
    } else if (op.code == kOpReqDevlist) {
      std::string reply = EncodeOpHeader({kVersion, kOpRepDevlist, kStOk});
      PutU32(reply, static_cast<uint32_t>(devices_.size()));
      for (const StubDevice& d : devices_) reply += EncodeDevice(d.device, true);
      WriteAll(fd, reply);
    } else if (op.code == kOpReqImport && reader.Fill(kBusIdSize, kOpTimeout)) {
      std::string busid = GetFixed(reader.data(), kBusIdSize);
      reader.Consume(kBusIdSize);
      const StubDevice* found = nullptr;
      for (const StubDevice& d : devices_) {
        if (d.device.busid == busid) found = &d;
      }
      // An unknown bus id answers kStNoDev; a known one starts from the status configured for it.
      uint32_t status = found == nullptr ? kStNoDev : found->import_status;
      {
        // The check for another import and the entry of this one share one lock, so of two
        // simultaneous requests for a device just one succeeds and the other gets kStDevBusy.
        std::lock_guard<std::mutex> lock(mu_);
        if (status == kStOk) {
          for (const auto& [other, id] : imported_) {
            if (id == busid) status = kStDevBusy;
          }
        }
        if (status == kStOk) {
          // Entered before the reply is written, so a client that has read the reply is already
          // counted by OpenImports.
          imported_[fd] = busid;
          ++imports_;
        }
      }
      std::string reply = EncodeOpHeader({kVersion, kOpRepImport, status});
      // The status is kStOk only for a device that was found, so the pointer is not null here.
      if (status == kStOk) reply += EncodeDevice(found->device, false);
      if (WriteAll(fd, reply) && status == kStOk) {
        fault = ServeUrbs(fd, reader, found->device);
      }
    } else if (op.code != kOpReqImport) {
      // Reached for unknown codes only; an import request cut off before its bus id ends without a
      // fault.
      fault = true;
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (fault) ++faults_;
  // Does nothing for a connection that was not granted an import.
  imported_.erase(fd);
  open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
  owned.Reset();  // closed under the lock, so DropAll never shuts down a reused descriptor
  cv_.notify_all();
}

// Returns true on a protocol fault, false when the connection ends.
bool StubUsbipd::ServeUrbs(int fd, UsbipReader& reader, const Device& device) {
  // Endpoint 1 returns what it was sent, endpoint 2 checks OUT data against the pattern and sends
  // the pattern on IN, and an IN on endpoint 3 waits until it is unlinked. One thread handles the
  // URBs of a connection in turn, so the queues below need no lock and replies cannot mix.
  const Pattern& pattern = Pattern::Get();
  std::deque<std::string> loop_data;                   // endpoint 1's OUT data not yet returned
  std::deque<std::pair<uint32_t, uint32_t>> loop_ins;  // endpoint 1's waiting INs: seqnum, length
  std::vector<uint32_t> never;                         // endpoint 3's waiting INs
  // The offsets run on across URBs, separately for each direction: after an OUT of 16384 bytes the
  // next one is checked from offset 16384. A new import starts again at 0.
  uint64_t source_at = 0, sink_at = 0;

  auto reply = [&](const UrbHeader& h, const std::string_view data = {}) {
    std::string head = EncodeUrbHeader(h);
    iovec v[2] = {{head.data(), head.size()}, {const_cast<char*>(data.data()), data.size()}};
    bytes_in_ += data.size();
    return WriteAllV(fd, v, data.empty() ? 1 : 2);
  };
  // Pairs the oldest IN with the oldest data, and one IN does not span two OUTs. After an OUT of
  // 1000 bytes, two INs of 600 get 600 and 400. An empty OUT is queued as well and completes one
  // IN with 0 bytes. It runs after either queue grows, so at most one of them is left filled.
  auto serve_loop_ins = [&]() {
    while (!loop_ins.empty() && !loop_data.empty()) {
      auto [seqnum, length] = loop_ins.front();
      loop_ins.pop_front();
      std::string& front = loop_data.front();
      size_t n = std::min<size_t>(length, front.size());
      std::string chunk = front.substr(0, n);
      front.erase(0, n);
      if (front.empty()) loop_data.pop_front();
      if (!reply(RetSubmit(seqnum, 0, static_cast<uint32_t>(n)), chunk)) return false;
    }
    return true;
  };

  while (reader.Fill(kUrbHeaderSize, kIdle)) {
    UrbHeader h = DecodeUrbHeader(reader.data());
    reader.Consume(kUrbHeaderSize);
    if (h.command == kCmdUnlink) {
      bool found = false;
      // Only INs on endpoints 1 and 3 can still be pending, as other URBs are answered before the
      // next header is read.
      auto it = std::find(never.begin(), never.end(), h.unlink_seqnum());
      if (it != never.end()) {
        never.erase(it);
        found = true;
      }
      auto lit = std::find_if(loop_ins.begin(), loop_ins.end(),
                              [&](const auto& p) { return p.first == h.unlink_seqnum(); });
      if (lit != loop_ins.end()) {
        loop_ins.erase(lit);
        found = true;
      }
      // An IN that was still waiting gets no submit reply, just this one with kEconnreset. Status
      // 0 tells the peer that the URB had already completed.
      if (!reply(RetUnlink(h.seqnum, found ? kEconnreset : 0))) return false;
      continue;
    }
    // Beyond command, device and direction this refuses isochronous transfers, for which the
    // packet count would be neither 0 nor 0xffffffff. Serve counts the fault and closes the
    // connection.
    if (h.command != kCmdSubmit || h.devid != device.devid() || h.direction > kDirIn ||
        (h.number_of_packets() != 0xffffffff && h.number_of_packets() != 0) ||
        h.transfer_buffer_length() > kMaxTransfer) {
      return true;  // a fault
    }
    const uint32_t length = h.transfer_buffer_length();
    if (h.direction == kDirOut) {
      bytes_out_ += length;
      if (h.ep == 1) {
        std::string data(length, '\0');
        if (!reader.ReadInto(data.data(), length, kDataTimeout)) return false;
        loop_data.push_back(std::move(data));
        // The OUT is acknowledged first, so its reply precedes that of an IN it completes.
        if (!reply(RetSubmit(h.seqnum, 0, length)) || !serve_loop_ins()) return false;
      } else if (h.ep == 2) {
        bool match = true;
        if (!reader.Skip(length, kDataTimeout, [&](const uint8_t* p, size_t n) {
              // After the first mismatch the comparison stops, but the offset still advances, so
              // the next URB is checked at its right place.
              match = match && pattern.Matches(sink_at, p, n);
              sink_at += n;
            })) {
          return false;
        }
        // Wrong data shows up as kEproto on this URB and does not raise the fault count.
        if (!reply(RetSubmit(h.seqnum, match ? 0 : kEproto, match ? length : 0))) return false;
      } else {
        // The payload has to be consumed even if the request is refused; otherwise its bytes would
        // be read as the next URB header.
        if (!reader.Skip(length, kDataTimeout, [](const uint8_t*, size_t) {})) return false;
        int32_t status = kEpipe;
        // SET_CONFIGURATION and other standard OUT requests without data succeed.
        if (h.ep == 0 && (h.setup[0] & 0x80) == 0 && h.setup[1] == 9) status = 0;
        if (!reply(RetSubmit(h.seqnum, status, 0))) return false;
      }
      continue;
    }
    // IN.
    if (h.ep == 0) {
      std::string data;
      const uint16_t w_length = static_cast<uint16_t>(h.setup[6] | (h.setup[7] << 8));
      // A standard GET_DESCRIPTOR request; byte 3 of the setup packet selects the type, 1 for
      // device and 2 for configuration.
      if (h.setup[0] == 0x80 && h.setup[1] == 6 && h.setup[3] == 1) data = DeviceDescriptor(device);
      if (h.setup[0] == 0x80 && h.setup[1] == 6 && h.setup[3] == 2)
        data = ConfigurationDescriptor();
      // Other control requests answer with a stall.
      if (data.empty()) {
        if (!reply(RetSubmit(h.seqnum, kEpipe, 0))) return false;
        continue;
      }
      // Cut to the smallest of the three sizes: a request for 9 bytes of the 53-byte configuration
      // gets the first 9.
      data.resize(std::min<size_t>({data.size(), length, w_length}));
      if (!reply(RetSubmit(h.seqnum, 0, static_cast<uint32_t>(data.size())), data)) return false;
    } else if (h.ep == 1) {
      // Answered at once if OUT data is waiting, otherwise when a later OUT brings some.
      loop_ins.emplace_back(h.seqnum, length);
      if (!serve_loop_ins()) return false;
    } else if (h.ep == 2) {
      std::string head = EncodeUrbHeader(RetSubmit(h.seqnum, 0, length));
      iovec v[4] = {{head.data(), head.size()}};
      // Slices fills the entries after the header and returns their number; the array has room for
      // three.
      int n = 1 + pattern.Slices(source_at, length, v + 1);
      source_at += length;
      bytes_in_ += length;
      if (!WriteAllV(fd, v, n)) return false;
    } else if (h.ep == 3) {
      never.push_back(h.seqnum);
    } else {
      if (!reply(RetSubmit(h.seqnum, kEpipe, 0))) return false;
    }
  }
  // The connection ended, and INs still waiting are dropped without a reply.
  return false;
}

}  // namespace tolvane::usbiptest
