// Any bytes as one scanned message (header, control information, text without a promised NUL)
// go through VESKP's text work without a read or write outside the buffers: the origin search,
// rule tests, the cut behind the Origin line, the reply's quote and kludges, the Via line, the
// twit line and the report entry.
//
// Input: one flag byte (bit 0 echomail area, bit 1 Via action name), 238 header bytes when
// there are that many, then the control information up to the first 0xFE byte and the text
// behind it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "actions.h"
#include "evaluate.h"
#include "reply.h"
#include "twit_report.h"

namespace {

// A malloc'd copy with one NUL behind it, as the scan loop hands texts over; the length counts
// the NUL only when the bytes hold none.
char* buffer(const uint8_t* p, size_t n, uint32_t& length) {
  char* b = static_cast<char*>(malloc(n + 1));
  if (n > 0) memcpy(b, p, n);
  b[n] = '\0';
  length = uint32_t(n);
  if (n == 0 || memchr(b, 0, n) == nullptr) ++length;
  return b;
}

void check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool isEcho = data[0] & 1;
  const bool moveName = data[0] & 2;
  data++;
  size--;
  ScannedMessage msg;
  msg.number = 7;
  if (size >= size_t(kMessageHeaderSize)) {
    decode_header(data, msg.header);
    data += kMessageHeaderSize;
    size -= kMessageHeaderSize;
  }
  msg.headerAsRead = msg.header;
  const uint8_t* split = static_cast<const uint8_t*>(memchr(data, 0xFE, size));
  size_t controlSize = split ? size_t(split - data) : 0;
  if (controlSize > 0) msg.control = buffer(data, controlSize, msg.controlLength);
  const uint8_t* text = split ? split + 1 : data;
  size_t textSize = size - size_t(text - data);
  msg.text = buffer(text, textSize, msg.textLength);

  ScannerSettings settings;
  settings.akaTable.slots[0] = {2, 240, 1, 0};
  settings.akaTable.slots[1] = {1, 105, 1, 0};
  settings.akaTable.count = 2;
  settings.startTime = 1000000000;
  RunStatistics stats;
  ScanState state;
  state.settings = &settings;
  state.stats = &stats;
  AreaEntry entry{nullptr, "FIDO.TEST", "fido", AreaKind::kSquish, isEcho, false};
  ScannedArea area;
  area.entry = &entry;

  Rule rule;
  rule.function = RuleFunction::Reply;
  rule.echomail = rule.netmail = true;
  rule.withText = true;
  rule.textPatterns = "!*spam*\x01*";
  rule.fromList.push_back({"*", {2, 0xFFFF, 0xFFFF, 0xFFFF}});
  rule.toList.push_back({"\"*", {}});
  rule_matches(rule, msg, area, settings.akaTable);
  find_origin(msg, isEcho);
  check(msg.akaIndex >= 0 && msg.akaIndex < 2);
  if (msg.originLine) check(*msg.originLine < msg.textLength);

  std::string twit = twit_line(rule, msg, entry);
  check(twit.find('\n') == twit.size() - 1);
  report_entry(msg, entry, state);

  if (isEcho) cut_behind_origin(msg);
  check(strlen(msg.text) < msg.textLength);
  std::string note;
  reply_step(rule, msg, area, state, note);
  check(msg.control == nullptr || strlen(msg.control) + 1 == msg.controlLength);
  add_via(moveName ? "move" : "readdr", msg, settings.akaTable.slots[0], 1000000000);
  check(strlen(msg.text) + 1 == msg.textLength);

  free(msg.text);
  free(msg.control);
  free(msg.msgidKludge);
  free(state.reportText);
  return 0;
}
