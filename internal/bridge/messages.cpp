#include "internal/bridge/messages.h"

#include <charconv>
#include <initializer_list>

#include "internal/json/reader.h"
#include "internal/json/writer.h"

namespace tolvane::bridge {
namespace {

// A JSON object written member by member.
class Object {
 public:
  explicit Object(std::string* out) : out_(out) { out_->push_back('{'); }
  Object& Str(std::string_view key, std::string_view value) {
    Key(key);
    json::AppendString(value, out_);
    return *this;
  }
  Object& Num(std::string_view key, uint32_t value) {
    Key(key);
    char digits[16];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    (void)ec;
    out_->append(digits, end);
    return *this;
  }
  Object& Raw(std::string_view key, std::string_view value) {
    Key(key);
    out_->append(value);
    return *this;
  }
  void End() { out_->push_back('}'); }

 private:
  void Key(std::string_view key) {
    if (!first_) out_->push_back(',');
    first_ = false;
    json::AppendString(key, out_);
    out_->push_back(':');
  }
  std::string* out_;
  bool first_ = true;
};

void AppendDevice(const usbip::Device& d, std::string* out) {
  Object o(out);
  o.Str("bus_id", d.busid)
      .Str("path", d.path)
      .Num("busnum", d.busnum)
      .Num("devnum", d.devnum)
      .Num("dev_id", d.DevId())
      .Num("speed", d.speed)
      .Num("id_vendor", d.id_vendor)
      .Num("id_product", d.id_product)
      .Num("bcd_device", d.bcd_device)
      .Num("device_class", d.device_class)
      .Num("device_subclass", d.device_subclass)
      .Num("device_protocol", d.device_protocol)
      .Num("configuration_value", d.configuration_value)
      .Num("num_configurations", d.num_configurations)
      .Num("num_interfaces", d.num_interfaces);
  std::string interfaces = "[";
  for (const usbip::Interface& i : d.interfaces) {
    if (interfaces.size() > 1) interfaces.push_back(',');
    Object(&interfaces)
        .Num("class", i.interface_class)
        .Num("subclass", i.interface_subclass)
        .Num("protocol", i.interface_protocol)
        .End();
  }
  interfaces.push_back(']');
  o.Raw("interfaces", interfaces).End();
}

Error Byte(uint32_t v, const char* what, uint8_t* out) {
  if (v > 0xFF) return Error::New(ErrorKind::kProtocol, std::string(what) + " above 255");
  *out = static_cast<uint8_t>(v);
  return Error();
}

Error Word(uint32_t v, const char* what, uint16_t* out) {
  if (v > 0xFFFF) return Error::New(ErrorKind::kProtocol, std::string(what) + " above 65535");
  *out = static_cast<uint16_t>(v);
  return Error();
}

Error DecodeDevice(std::string_view text, usbip::Device* d) {
  uint32_t vendor = 0, product = 0, bcd = 0, cls = 0, sub = 0, proto = 0, config = 0, configs = 0,
           ifs = 0;
  std::string_view interfaces;
  const json::Field fields[] = {
      {"bus_id", &d->busid},
      {"path", &d->path},
      {"busnum", &d->busnum},
      {"devnum", &d->devnum},
      {"speed", &d->speed},
      {"id_vendor", &vendor},
      {"id_product", &product},
      {"bcd_device", &bcd},
      {"device_class", &cls},
      {"device_subclass", &sub},
      {"device_protocol", &proto},
      {"configuration_value", &config},
      {"num_configurations", &configs},
      {"num_interfaces", &ifs},
      {"interfaces", &interfaces},
  };
  Error err = json::DecodeObject(text, fields);
  if (!err.ok()) return err;
  if (!usbip::ValidBusid(d->busid) || d->busid.empty()) {
    return Error::New(ErrorKind::kProtocol, "bad bus_id");
  }
  if (d->path.size() >= usbip::kPathSize || d->path.find('\0') != std::string::npos) {
    d->path.clear();
  }
  for (Error e :
       {Word(vendor, "id_vendor", &d->id_vendor), Word(product, "id_product", &d->id_product),
        Word(bcd, "bcd_device", &d->bcd_device), Byte(cls, "device_class", &d->device_class),
        Byte(sub, "device_subclass", &d->device_subclass),
        Byte(proto, "device_protocol", &d->device_protocol),
        Byte(config, "configuration_value", &d->configuration_value),
        Byte(configs, "num_configurations", &d->num_configurations)}) {
    if (!e.ok()) return e;
  }
  if (interfaces.empty()) interfaces = "[]";
  err = json::ForEachElement(interfaces, [&](std::string_view element) {
    uint32_t c = 0, s = 0, p = 0;
    const json::Field f[] = {{"class", &c}, {"subclass", &s}, {"protocol", &p}};
    Error e = json::DecodeObject(element, f);
    if (!e.ok()) return e;
    usbip::Interface i;
    for (Error b : {Byte(c, "interface class", &i.interface_class),
                    Byte(s, "interface subclass", &i.interface_subclass),
                    Byte(p, "interface protocol", &i.interface_protocol)}) {
      if (!b.ok()) return b;
    }
    if (d->interfaces.size() == 255) return Error::New(ErrorKind::kProtocol, "too many interfaces");
    d->interfaces.push_back(i);
    return Error();
  });
  if (!err.ok()) return err;
  // The interface records are what a device list reply carries; their count is the truth.
  (void)ifs;
  d->num_interfaces = static_cast<uint8_t>(d->interfaces.size());
  return Error();
}

}  // namespace

Error DecodeIncoming(std::string_view text, Incoming* out) {
  *out = Incoming();
  const json::Field fields[] = {
      {"type", &out->type},
      {"client_id", &out->client_id},
      {"mode", &out->mode},
      {"name", &out->name},
      {"message", &out->message},
      {"from_client", &out->from_client},
      {"target_client", &out->target_client},
      {"bus_id", &out->bus_id},
      {"request_id", &out->request_id},
      {"tunnel_id", &out->tunnel_id},
      {"reason", &out->reason},
      {"dev_id", &out->dev_id},
      {"speed", &out->speed},
      {"status", &out->status},
      {"devices", &out->devices},
  };
  return json::DecodeObject(text, fields);
}

std::string RegisterMessage(std::string_view hash, std::string_view mode,
                            std::string_view client_id, std::string_view name) {
  std::string out;
  json::AppendObject({{"type", "register"},
                      {"hash", hash},
                      {"mode", mode},
                      {"client_id", client_id},
                      {"name", name}},
                     &out);
  return out;
}

std::string PingMessage() { return R"({"type":"ping"})"; }

std::string RequestDeviceMessage(std::string_view target, std::string_view bus_id,
                                 std::string_view request_id) {
  std::string out;
  json::AppendObject({{"type", "request_device"},
                      {"target_client", target},
                      {"bus_id", bus_id},
                      {"request_id", request_id}},
                     &out);
  return out;
}

std::string GrantedMessage(std::string_view self, std::string_view target, std::string_view bus_id,
                           std::string_view tunnel_id, std::string_view request_id, uint32_t dev_id,
                           uint32_t speed) {
  std::string out;
  Object(&out)
      .Str("type", "device_granted")
      .Str("target_client", target)
      .Str("bus_id", bus_id)
      .Str("tunnel_id", tunnel_id)
      .Str("request_id", request_id)
      .Num("dev_id", dev_id)
      .Num("speed", speed)
      .Str("client_id", self)
      .End();
  return out;
}

std::string DeniedMessage(std::string_view self, std::string_view target, std::string_view bus_id,
                          std::string_view request_id, uint32_t status, std::string_view reason) {
  std::string out;
  Object(&out)
      .Str("type", "device_denied")
      .Str("target_client", target)
      .Str("bus_id", bus_id)
      .Str("request_id", request_id)
      .Str("reason", reason)
      .Num("status", status)
      .Str("client_id", self)
      .End();
  return out;
}

std::string ReleaseDeviceMessage(std::string_view target, std::string_view bus_id) {
  std::string out;
  json::AppendObject({{"type", "release_device"}, {"target_client", target}, {"bus_id", bus_id}},
                     &out);
  return out;
}

std::string ReleasedMessage(std::string_view self, std::string_view bus_id,
                            std::string_view tunnel_id) {
  std::string out;
  json::AppendObject({{"type", "device_released"},
                      {"bus_id", bus_id},
                      {"tunnel_id", tunnel_id},
                      {"client_id", self}},
                     &out);
  return out;
}

size_t EncodeDeviceList(const DeviceList& list, size_t limit, std::string* out) {
  std::string head;
  Object o(&head);
  o.Str("type", "device_list").Str("client_id", list.client_id).Str("name", list.name);
  head += R"(,"devices":[)";
  const std::string tail = "]}";
  std::string devices;
  size_t n = 0;
  std::string one;
  for (const usbip::Device& d : list.devices) {
    one.clear();
    if (n > 0) one.push_back(',');
    AppendDevice(d, &one);
    if (head.size() + devices.size() + one.size() + tail.size() > limit) break;
    devices += one;
    ++n;
  }
  *out = head + devices + tail;
  return n;
}

Error DecodeDeviceList(std::string_view text, DeviceList* out) {
  Incoming in;
  Error err = DecodeIncoming(text, &in);
  if (!err.ok()) return err;
  DeviceList list;
  list.client_id = in.client_id;
  list.name = in.name;
  if (in.devices.empty()) in.devices = "[]";
  err = json::ForEachElement(in.devices, [&](std::string_view element) {
    usbip::Device d;
    Error e = DecodeDevice(element, &d);
    if (!e.ok())
      return Error::New(ErrorKind::kProtocol,
                        "device " + std::to_string(list.devices.size()) + ": " + e.text());
    list.devices.push_back(std::move(d));
    return Error();
  });
  if (!err.ok()) return err;
  *out = std::move(list);
  return Error();
}

const char* StatusText(uint32_t status) {
  switch (status) {
    case usbip::kStatusOk:
      return "ok";
    case usbip::kStatusNA:
      return "not available";
    case usbip::kStatusDevBusy:
      return "busy";
    case usbip::kStatusDevErr:
      return "device error";
    case usbip::kStatusNoDev:
      return "not found";
    default:
      return "error";
  }
}

}  // namespace tolvane::bridge
