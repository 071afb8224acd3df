/*
 * Translates between the signalling records and JSON text. Each Decode overload pairs the JSON
 * keys of one record with the members they fill, and DecodeInto resets the record and runs the
 * JSON reader over the payload with that table. AppendJSON goes the other way and adds one object
 * and a line feed to the end of the caller's string. Whether a required field is present or a
 * value makes sense is left to the caller.
 */
#include "internal/protocol/messages.h"

#include <array>

#include "internal/json/reader.h"
#include "internal/json/writer.h"

namespace tolvane::protocol {
namespace {

// Clears *out, then decodes the payload into the fields that `fields(out)` lists.
template <class T, class Fields>
Error DecodeInto(std::string_view payload, T* out, Fields fields) {
  *out = T{};
  // The table holds pointers into *out, so it is good only for this call and while the record
  // stays in place.
  const auto list = fields(out);
  return json::DecodeObject(payload, list);
}

}  // namespace

// Stores the type alone. Other members must still be well-formed JSON but are dropped, so a
// device_list with its devices array gives just "device_list".
Error Decode(std::string_view payload, Envelope* out) {
  return DecodeInto(payload, out,
                    [](Envelope* v) { return std::array{json::Field("type", &v->Type)}; });
}

// Success does not mean a complete registration: a missing hash or client_id is left empty, and
// mode is stored as sent, so "Share" stays "Share".
Error Decode(std::string_view payload, Register* out) {
  return DecodeInto(payload, out, [](Register* v) {
    return std::array{json::Field("type", &v->Type), json::Field("hash", &v->Hash),
                      json::Field("mode", &v->Mode), json::Field("client_id", &v->ClientID),
                      json::Field("name", &v->Name)};
  });
}

// A from_client in the payload has no entry here and is dropped.
Error Decode(std::string_view payload, RequestDevice* out) {
  return DecodeInto(payload, out, [](RequestDevice* v) {
    return std::array{json::Field("type", &v->Type), json::Field("target_client", &v->TargetClient),
                      json::Field("bus_id", &v->BusID), json::Field("request_id", &v->RequestID)};
  });
}

// The two numbers must fit uint32_t: 4294967295 is stored, while 4294967296, 1.5 or a quoted "5"
// fails the whole decode. Absent or null leaves 0.
Error Decode(std::string_view payload, GrantWithTarget* out) {
  return DecodeInto(payload, out, [](GrantWithTarget* v) {
    return std::array{json::Field("type", &v->Type),
                      json::Field("bus_id", &v->BusID),
                      json::Field("tunnel_id", &v->TunnelID),
                      json::Field("request_id", &v->RequestID),
                      json::Field("dev_id", &v->DevID),
                      json::Field("speed", &v->Speed),
                      json::Field("target_client", &v->TargetClient)};
  });
}

Error Decode(std::string_view payload, DenialWithTarget* out) {
  return DecodeInto(payload, out, [](DenialWithTarget* v) {
    return std::array{json::Field("type", &v->Type), json::Field("bus_id", &v->BusID),
                      json::Field("request_id", &v->RequestID), json::Field("reason", &v->Reason),
                      json::Field("target_client", &v->TargetClient)};
  });
}

Error Decode(std::string_view payload, ReleaseDevice* out) {
  return DecodeInto(payload, out, [](ReleaseDevice* v) {
    return std::array{json::Field("type", &v->Type), json::Field("target_client", &v->TargetClient),
                      json::Field("bus_id", &v->BusID)};
  });
}

// Also accepts a payload that carries target_client, which it ignores.
Error Decode(std::string_view payload, DeviceGranted* out) {
  return DecodeInto(payload, out, [](DeviceGranted* v) {
    return std::array{
        json::Field("type", &v->Type),          json::Field("bus_id", &v->BusID),
        json::Field("tunnel_id", &v->TunnelID), json::Field("request_id", &v->RequestID),
        json::Field("dev_id", &v->DevID),       json::Field("speed", &v->Speed)};
  });
}

Error Decode(std::string_view payload, DeviceDenied* out) {
  return DecodeInto(payload, out, [](DeviceDenied* v) {
    return std::array{json::Field("type", &v->Type), json::Field("bus_id", &v->BusID),
                      json::Field("request_id", &v->RequestID), json::Field("reason", &v->Reason)};
  });
}

// The type is written from the record, not filled in here, so the caller must set it.
void AppendJSON(const ErrorMsg& v, std::string* out) {
  json::AppendObject({{"type", v.Type}, {"message", v.Message}}, out);
  out->push_back('\n');
}

void AppendJSON(const Pong& v, std::string* out) {
  json::AppendObject({{"type", v.Type}}, out);
  out->push_back('\n');
}

void AppendJSON(const ClientJoined& v, std::string* out) {
  json::AppendObject(
      {{"type", v.Type}, {"client_id", v.ClientID}, {"mode", v.Mode}, {"name", v.Name}}, out);
  out->push_back('\n');
}

void AppendJSON(const ClientLeft& v, std::string* out) {
  json::AppendObject({{"type", v.Type}, {"client_id", v.ClientID}}, out);
  out->push_back('\n');
}

// The record has no type member, so the constant supplies it. The writer keeps the order of this
// list, so a new key must be put at its sorted place by hand.
void AppendJSON(const RelayedRequest& v, std::string* out) {
  json::AppendObject({{"bus_id", v.BusID},
                      {"from_client", v.FromClient},
                      {"request_id", v.RequestID},
                      {"target_client", v.TargetClient},
                      {"type", TypeRequestDevice}},
                     out);
  out->push_back('\n');
}

void AppendJSON(const RelayedRelease& v, std::string* out) {
  json::AppendObject({{"bus_id", v.BusID},
                      {"from_client", v.FromClient},
                      {"target_client", v.TargetClient},
                      {"type", TypeReleaseDevice}},
                     out);
  out->push_back('\n');
}

}  // namespace tolvane::protocol
