// Reading JAM bases. Message numbers are ranks among the live index records (1..n in index
// order); UIDs are JAM numbers (BaseMsgNum + index position). Readers take no lock: the base
// header is compared with the one last read before every open of a message and every lookup,
// and the live map is read anew when it differs (every change of a base increments ModCounter).
//
// Map: errors - the open bases and their caches - the live map - loading a message - presenting
//      it as the operations show messages - the read-side operations and the table of functions.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "api_error.h"
#include "jam_base.h"

namespace jam {

std::vector<BaseFiles*>& open_bases() {
  static std::vector<BaseFiles*> bases;
  return bases;
}

void drop_caches(BaseFiles& b) {
  b.jdxWin.drop();
  b.jhrWin.drop();
  b.jdtWin.drop();
}

bool read_exact(const File& f, uint64_t at, void* buf, size_t n) {
  return f.read_at(at, buf, n) == long(n);
}

namespace {

// The n bytes at offset at of f inside the window w (read into it when they are not there), or
// null when they are not in the file or larger than half the window.
const uint8_t* window_view(const File& f, Window& w, uint64_t at, size_t n) {
  if (n > kWindowSize / 2) return nullptr;
  if (w.length == 0 || at < w.offset || at + n > w.offset + w.length) {
    if (w.buf.size() != kWindowSize) w.buf.resize(kWindowSize);
    w.offset = at & ~uint64_t(4095);
    // Invariant: n <= kWindowSize / 2 and the offset is rounded down by less than 4096.
    size_t want = std::max(w.next, size_t(at + n - w.offset));
    long got = f.read_at(w.offset, w.buf.data(), want);
    w.length = got > 0 ? size_t(got) : 0;
    w.next = std::min(w.next * 2, kWindowSize);
    if (at + n > w.offset + w.length) return nullptr;
  }
  return w.buf.data() + (at - w.offset);
}

// Reads n bytes at offset at of f into out (a string or byte vector), through the window w when
// cached.
template <typename Out>
bool read_into(const File& f, Window& w, bool cached, uint64_t at, size_t n, Out& out) {
  if (cached && n <= kWindowSize / 2) {
    const uint8_t* p = window_view(f, w, at, n);
    if (!p) return false;
    out.assign(reinterpret_cast<const typename Out::value_type*>(p),
               reinterpret_cast<const typename Out::value_type*>(p) + n);
    return true;
  }
  out.resize(n);
  return read_exact(f, at, out.data(), n);
}

bool window_read(const File& f, Window& w, uint64_t at, void* out, size_t n) {
  if (n > kWindowSize / 2) return read_exact(f, at, out, n);
  const uint8_t* p = window_view(f, w, at, n);
  if (!p) return false;
  memcpy(out, p, n);
  return true;
}

// True when the file reaches at least to end; asks the file system only when the size seen
// last is too small.
bool reaches(const File& f, uint64_t& known, uint64_t end) {
  if (end <= known) return true;
  known = f.size().value_or(0);
  return end <= known;
}

}  // namespace

void update_counts(BaseFiles& b) {
  uint32_t live = live_count(b);
  uint32_t high = b.records == 0 ? 0 : live;
  for (Area* a : b.areas) {
    a->numMsg = live;
    a->highMsg = high;
  }
}

bool read_index(BaseFiles& b, uint32_t position, uint32_t& userCrc, uint32_t& hdrOffset,
                bool cached) {
  uint8_t raw[kIndexRecordSize];
  uint64_t at = uint64_t(position) * kIndexRecordSize;
  bool ok = cached ? window_read(b.jdx, b.jdxWin, at, raw, sizeof raw)
                   : read_exact(b.jdx, at, raw, sizeof raw);
  if (!ok) return corrupt(b.jdxName, at, "index cut short");
  userCrc = get_u32(raw);
  hdrOffset = get_u32(raw + 4);
  return true;
}

// The live map: every index record that names a header is a message, except a record whose
// UserCRC is 0xFFFFFFFF over a header with the deleted bit (an editor's soft delete; an empty
// receiver name has that CRC too, so the header decides). Other headers with the deleted bit
// behind a live record (a deletion stopped between its two writes) are found when the message
// is opened.
bool read_state(BaseFiles& b) {
  uint8_t raw[kBaseHeaderSize];
  if (!read_exact(b.jhr, 0, raw, sizeof raw)) return corrupt(b.jhrName, 0, "base header cut short");
  BaseHeader h;
  if (!decode_base(b.jhrName, raw, h)) return false;
  uint64_t jdxSize = b.jdx.size().value_or(0);
  if (jdxSize / kIndexRecordSize > kMaxIndexRecords)
    return corrupt(b.jdxName, 0, "too many index records");
  b.jhrSize = b.jhr.size().value_or(0);
  b.jdtSize = b.jdt.size().value_or(0);
  uint32_t records = uint32_t(jdxSize / kIndexRecordSize);
  if (uint64_t(h.baseMsgNum) + records > 0xFFFFFFFFull)
    return corrupt(b.jhrName, kBaseMsgNumAt, "message numbers run past 2^32");
  std::vector<uint32_t> holes;
  std::vector<uint8_t> chunk(64 * 1024);
  for (uint64_t at = 0; at < uint64_t(records) * kIndexRecordSize;) {
    size_t n = size_t(std::min<uint64_t>(chunk.size(), uint64_t(records) * kIndexRecordSize - at));
    long got = b.jdx.read_at(at, chunk.data(), n);
    if (got < long(kIndexRecordSize)) {
      records = uint32_t(at / kIndexRecordSize);  // shortened meanwhile
      break;
    }
    for (long i = 0; i + long(kIndexRecordSize) <= got; i += kIndexRecordSize) {
      uint32_t position = uint32_t((at + uint64_t(i)) / kIndexRecordSize);
      uint32_t crc = get_u32(chunk.data() + i), hdr = get_u32(chunk.data() + i + 4);
      bool live = hdr != kNone;
      if (live && crc == kNone) {
        uint8_t attr[4];
        if (uint64_t(hdr) + kHeaderSize <= b.jhrSize &&
            read_exact(b.jhr, uint64_t(hdr) + kAttributeAt, attr, 4) &&
            (get_u32(attr) & kJamDeleted))
          live = false;
      }
      if (!live) holes.push_back(position);
    }
    at += uint64_t(got) - uint64_t(got) % kIndexRecordSize;
  }
  b.header = h;
  b.records = records;
  b.holes = std::move(holes);
  b.mapped = true;
  drop_caches(b);
  if (!b.head.is_mapped()) b.head.map_shared(b.jhr, kBaseHeaderSize);
  update_counts(b);
  return true;
}

namespace {

// Looks at the base header before every open of a message and every lookup: when its counters
// differ from the ones last read, the live map is read anew. The bytes come from the shared
// mapping of the .jhr base header, which shows every write by any process at once.
void refresh(BaseFiles& b) {
  uint8_t now[kBaseMsgNumAt + 4];
  if (const uint8_t* p = b.head.data()) {
    if (b.mapped && memcmp(p, b.header.raw, sizeof now) == 0) return;
  } else if (b.mapped) {
    if (read_exact(b.jhr, 0, now, sizeof now) && memcmp(now, b.header.raw, sizeof now) == 0) return;
  }
  read_state(b);
}

// Marks position as holding no message (its header says deleted while its record does not).
void add_hole(BaseFiles& b, uint32_t position) {
  auto it = std::lower_bound(b.holes.begin(), b.holes.end(), position);
  if (it != b.holes.end() && *it == position) return;
  b.holes.insert(it, position);
  update_counts(b);
}

}  // namespace

uint32_t position_of(const BaseFiles& b, uint32_t number) {
  if (number == 0 || number > live_count(b)) return kNone;
  uint32_t rank = number - 1;
  // holes[k] - k live records stand before hole k, and that count never decreases with k.
  size_t k = std::partition_point(
                 b.holes.begin(), b.holes.end(),
                 [&](const uint32_t& h) { return h - uint32_t(&h - b.holes.data()) <= rank; }) -
             b.holes.begin();
  return rank + uint32_t(k);
}

uint32_t number_of(const BaseFiles& b, uint32_t position) {
  if (position >= b.records) return 0;
  auto it = std::lower_bound(b.holes.begin(), b.holes.end(), position);
  if (it != b.holes.end() && *it == position) return 0;
  return position - uint32_t(it - b.holes.begin()) + 1;
}

bool load_stored(BaseFiles& b, uint32_t hdrOffset, Stored& s, bool withText, bool cached) {
  if (hdrOffset < kBaseHeaderSize)
    return corrupt(b.jhrName, hdrOffset, "message header inside the base header");
  if (!reaches(b.jhr, b.jhrSize, uint64_t(hdrOffset) + kHeaderSize))
    return corrupt(b.jhrName, hdrOffset, "message header past the end of the file");
  uint8_t raw[kHeaderSize];
  bool ok = cached ? window_read(b.jhr, b.jhrWin, hdrOffset, raw, sizeof raw)
                   : read_exact(b.jhr, hdrOffset, raw, sizeof raw);
  if (!ok) return corrupt(b.jhrName, hdrOffset, "message header cut short");
  FixedHeader f;
  if (!decode_fixed(b.jhrName, hdrOffset, raw, f)) return false;
  uint64_t subAt = uint64_t(hdrOffset) + kHeaderSize;
  if (!reaches(b.jhr, b.jhrSize, subAt + f.subfieldLen))
    return corrupt(b.jhrName, hdrOffset + kSubfieldLenAt, "subfields run past the end of the file");
  if (!read_into(b.jhr, b.jhrWin, cached, subAt, f.subfieldLen, s.subRaw))
    return corrupt(b.jhrName, subAt, "subfields cut short");
  s.subs.clear();
  s.text.clear();
  if (withText && !(f.attribute & kJamDeleted) && f.txtLen > 0) {
    uint64_t end = uint64_t(f.txtOffset) + f.txtLen;
    if (!reaches(b.jdt, b.jdtSize, end))
      return corrupt(b.jhrName, hdrOffset + kTxtOffsetAt, "text runs past the end of the .jdt");
    if (!read_into(b.jdt, b.jdtWin, cached, f.txtOffset, f.txtLen, s.text))
      return corrupt(b.jdtName, f.txtOffset, "text cut short");
  }
  s.hdrOffset = hdrOffset;
  s.fixed = f;
  return true;
}

void parse_subs(Stored& s) {
  s.subs.clear();
  for_each_subfield(reinterpret_cast<const uint8_t*>(s.subRaw.data()), uint32_t(s.subRaw.size()),
                    [&](uint16_t id, std::string_view data) {
                      s.subs.push_back({id, std::string(data)});
                    });
}

namespace {

// Copies a name or subject into a fixed-width field: as many bytes as fit, NUL-padded.
void copy_field(char* field, size_t width, std::string_view v) {
  memset(field, 0, width);
  memcpy(field, v.data(), std::min(width, v.size()));
}

// Reads a decimal number of at most 5 digits at v[i]; false when there is none.
bool number_at(std::string_view v, size_t& i, uint16_t& out) {
  size_t start = i;
  uint32_t n = 0;
  while (i < v.size() && i - start < 6 && v[i] >= '0' && v[i] <= '9')
    n = n * 10 + uint32_t(v[i++] - '0');
  if (i == start || i - start > 5 || n > 0xFFFF) return false;
  out = uint16_t(n);
  return true;
}

// "Z:N/F[.P][@domain]" as JAM software writes it, read directly; any other form goes to the
// reader of every form a sysop writes.
Address address_of(std::string_view v) {
  Address a;
  size_t i = 0;
  if (number_at(v, i, a.zone) && i < v.size() && v[i++] == ':' && number_at(v, i, a.net) &&
      i < v.size() && v[i++] == '/' && number_at(v, i, a.node)) {
    bool point = i < v.size() && v[i] == '.';
    if (point) ++i;
    if ((!point || number_at(v, i, a.point)) && (i == v.size() || v[i] == '@')) return a;
  }
  std::string_view domain;
  return read_address_form(v, 0, 0, &domain);
}

// "DD Mon YY  HH:MM:SS" for a date of the calendar (called once per message read).
void set_fts_date(char (&out)[20], const struct tm& t) {
  static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  auto two = [](char* p, int v) {
    p[0] = char('0' + v / 10 % 10);
    p[1] = char('0' + v % 10);
  };
  memset(out, 0, sizeof out);
  two(out, t.tm_mday);
  out[2] = ' ';
  memcpy(out + 3, kMonths + 3 * (t.tm_mon >= 0 && t.tm_mon < 12 ? t.tm_mon : 0), 3);
  out[6] = ' ';
  two(out + 7, ((t.tm_year % 100) + 100) % 100);
  out[9] = out[10] = ' ';
  two(out + 11, t.tm_hour);
  out[13] = ':';
  two(out + 14, t.tm_min);
  out[16] = ':';
  two(out + 17, t.tm_sec);
}

}  // namespace

void present(const Stored& s, MessageHeader& h, std::string& control, std::string& trailer) {
  const FixedHeader& f = s.fixed;
  h = MessageHeader();
  h.attr = fts_attr_of(f.attribute) | (f.attribute2 & ~mapped_fts_bits() & ~kAttrUidValid);
  if (f.dateWritten != 0) {
    struct tm t = civil_of(f.dateWritten);
    h.dateWritten = pack_date(t);
    set_fts_date(h.ftsDate, t);
  }
  h.dateArrived = packed_of(f.dateProcessed);
  h.replyTo = f.replyTo;
  h.replyLinks[0] = f.reply1st;
  control.clear();
  control.reserve(s.subRaw.size());
  trailer.clear();
  bool from = false, to = false, subject = false, orig = false, dest = false;
  bool more = false;
  const auto* raw = reinterpret_cast<const uint8_t*>(s.subRaw.data());
  uint32_t rawLength = uint32_t(s.subRaw.size());
  for_each_subfield(raw, rawLength, [&](uint16_t id, std::string_view v) {
    const char* lead = nullptr;
    switch (id) {
      case kSenderName:
        if (!from) copy_field(h.from, sizeof h.from, v);
        from = true;
        return;
      case kReceiverName:
        if (!to) copy_field(h.to, sizeof h.to, v);
        to = true;
        return;
      case kSubject:
        if (!subject) copy_field(h.subject, sizeof h.subject, v);
        subject = true;
        return;
      case kOAddress:
        if (!orig) h.orig = address_of(v);
        orig = true;
        return;
      case kDAddress:
        if (!dest) h.dest = address_of(v);
        dest = true;
        return;
      case kSeenBy2D:
      case kPath2D:
      case kTrace:
        more = true;
        return;
      case kMsgId:
        lead = "\x01MSGID: ";
        break;
      case kReplyId:
        lead = "\x01REPLY: ";
        break;
      case kPid:
        lead = "\x01PID: ";
        break;
      case kFlags:
        lead =
            "\x01"
            "FLAGS ";
        break;
      case kTzUtcInfo:
        lead = "\x01TZUTC: ";
        break;
      case kFtsKludge:
        lead = "\x01";
        break;
      default:
        return;
    }
    control += lead;
    control += v;
  });
  // A kludge holds no NUL in the control information: it would end the string there.
  if (memchr(control.data(), 0, control.size()))
    control.erase(std::remove(control.begin(), control.end(), '\0'), control.end());
  if (!more) return;
  // SEEN-BY, then PATH, then Via lines behind the text, as a Squish reader finds them.
  for (uint16_t want : {kSeenBy2D, kPath2D, kTrace}) {
    for_each_subfield(raw, rawLength, [&](uint16_t id, std::string_view v) {
      if (id != want) return;
      trailer += id == kSeenBy2D ? "SEEN-BY: " : id == kPath2D ? "\x01PATH: " : "\x01Via ";
      trailer += v;
      trailer += '\r';
    });
  }
}

void shown_text(std::string& text, const std::string& trailer) {
  if (trailer.empty()) return;
  if (!text.empty() && text.back() != '\r') text += '\r';
  text += trailer;
}

namespace {

// A block is reported with one more byte (a NUL that MessageRead supplies) when it holds no NUL
// at all; an empty control block is reported as 0.
uint32_t reported_length(const std::string& block) {
  return uint32_t(memchr(block.data(), 0, block.size()) ? block.size() : block.size() + 1);
}

uint32_t copy_block(const std::string& block, uint32_t offset, uint32_t n, char* out) {
  uint32_t reported = reported_length(block);
  if (offset >= reported) return 0;
  uint32_t k = std::min(n, reported - offset);
  uint32_t fromStore =
      offset < block.size() ? std::min<uint32_t>(k, uint32_t(block.size()) - offset) : 0;
  if (fromStore) memcpy(out, block.data() + offset, fromStore);
  if (k > fromStore) out[fromStore] = '\0';
  return k;
}

// Loads message number of the area into m. The live map may be older than the base (another
// process changed it without this reader seeing ModCounter move yet, or a header says deleted
// behind a live record): the map is read again once, and a deleted header becomes a hole so that
// the number names the next live message.
bool load_message(JamArea& a, uint32_t number, JamMessage& m) {
  BaseFiles& b = *a.files;
  bool reread = false;
  for (int guard = 0; guard < 64; ++guard) {
    uint32_t position = position_of(b, number);
    if (position == kNone) return failed(ApiErrorKind::kNotFound);
    uint32_t crc, hdr;
    bool ok = read_index(b, position, crc, hdr, true) && hdr != kNone &&
              load_stored(b, hdr, m.stored, true, true);
    if (!ok) {
      if (reread) return false;
      reread = true;
      std::string reason = ApiLastError();
      ApiErrorKind kind = ApiLastErrorKind();
      if (!read_state(b)) return false;
      set_api_error(reason, kind);
      continue;
    }
    if (m.stored.fixed.attribute & kJamDeleted) {
      add_hole(b, position);
      continue;
    }
    m.uid = b.header.baseMsgNum + position;
    std::string trailer;
    present(m.stored, m.shown, m.control, trailer);
    m.text = std::move(m.stored.text);
    m.stored.text.clear();
    shown_text(m.text, trailer);
    m.loaded = true;
    return true;
  }
  return false;
}

}  // namespace

}  // namespace jam

using namespace jam;

int jam_validate(const char* path) {
  if (!path) return 0;
  std::string p(path);
  return file_exists(resolve_existing(p + ".jhr")) && file_exists(resolve_existing(p + ".jdt")) &&
         file_exists(resolve_existing(p + ".jdx"));
}

Area* jam_open_area(const char* path, int mode, int type) {
  if (!path || !*path) return nullptr;
  auto a = std::make_unique<JamArea>();
  a->type = type;
  a->path = path;
  BaseFiles* b = open_files(path, mode);
  if (!b) return nullptr;
  try {
    b->areas.reserve(b->areas.size() + 1);
  } catch (const std::bad_alloc&) {
    release_files(b);
    throw;
  }
  a->files = b;
  b->areas.push_back(a.get());
  update_counts(*b);
  return a.release();
}

int jam_close_area(Area* area) {
  if (!area) return -1;
  JamArea* a = as_area(area);
  int rc = 0;
  while (!a->open.empty())
    if (close_message(a->open.back()) != 0) rc = -1;
  BaseFiles* b = a->files;
  b->areas.erase(std::remove(b->areas.begin(), b->areas.end(), area), b->areas.end());
  release_files(b);
  delete a;
  return rc;
}

Message* jam_open_message(Area* area, int mode, uint32_t number) {
  if (!area) return nullptr;
  JamArea* a = as_area(area);
  BaseFiles& b = *a->files;
  refresh(b);
  if (number == 0xFFFFFFFFu)
    number = a->current;
  else if (number == 0xFFFFFFFEu)
    number = a->current ? a->current - 1 : 0;
  else if (number == 0xFFFFFFFDu)
    number = a->current + 1;
  uint32_t live = live_count(b);
  if (mode == kMsgCreate && number > live) number = 0;
  if (mode != kMsgCreate && (number == 0 || number > live)) {
    if (number == 0) a->current = a->currentUid = 0;
    failed(ApiErrorKind::kNotFound);
    return nullptr;
  }
  if (mode < kMsgCreate || mode > kMsgReadWrite) return nullptr;
  auto m = std::make_unique<JamMessage>();
  m->area = area;
  m->owner = a;
  m->mode = mode;
  a->open.reserve(a->open.size() + 1);
  if (mode == kMsgCreate) {
    m->creating = true;
    m->number = number ? number : live + 1;
    if (number) m->uid = b.header.baseMsgNum + position_of(b, number);
  } else {
    if (!load_message(*a, number, *m)) return nullptr;
    m->number = number_of(b, m->uid - b.header.baseMsgNum);
    a->current = m->number;
    a->currentUid = m->uid;
  }
  a->open.push_back(m.get());
  return m.release();
}

int32_t jam_read(Message* msg, MessageHeader* header, uint32_t offset, uint32_t textLength,
                 char* text, uint32_t controlLength, char* control) {
  if (!msg) return -1;
  JamMessage* m = as_message(msg);
  if (m->creating || !m->loaded || (m->mode != kMsgRead && m->mode != kMsgReadWrite)) return -1;
  if (header) *header = m->shown;
  if (control && controlLength > 0 && !m->control.empty())
    copy_block(m->control, 0, controlLength, control);
  if (text && textLength > 0)
    return int32_t(copy_block(m->text, offset, std::min<uint32_t>(textLength, 0x7FFFFFFF), text));
  return 0;
}

uint32_t jam_number_to_uid(Area* area, uint32_t number) {
  if (!area) return 0;
  BaseFiles& b = *as_area(area)->files;
  refresh(b);
  uint32_t position = position_of(b, number);
  return position == kNone ? 0 : b.header.baseMsgNum + position;
}

uint32_t jam_uid_to_number(Area* area, uint32_t uid, int mode) {
  if (!area || uid == 0) return 0;
  BaseFiles& b = *as_area(area)->files;
  refresh(b);
  if (live_count(b) == 0) return 0;
  uint64_t base = b.header.baseMsgNum;
  // The live position at or after p, and at or before p.
  auto next_live = [&](uint64_t p) -> uint32_t {
    for (; p < b.records; ++p)
      if (uint32_t n = number_of(b, uint32_t(p))) return n;
    return 0;
  };
  auto prev_live = [&](int64_t p) -> uint32_t {
    for (; p >= 0; --p)
      if (uint32_t n = number_of(b, uint32_t(p))) return n;
    return 0;
  };
  switch (mode) {
    case kUidExact:
      return uid < base || uid - base >= b.records ? 0 : number_of(b, uint32_t(uid - base));
    case kUidNext:
      return next_live(uid < base ? 0 : uid - base);
    case kUidPrevious:
      if (uid < base) return 0;
      return prev_live(int64_t(std::min<uint64_t>(uid - base, uint64_t(b.records) - 1)));
    default:
      return 0;
  }
}

uint32_t jam_text_length(Message* msg) {
  if (!msg) return 0;
  JamMessage* m = as_message(msg);
  return m->loaded ? reported_length(m->text) : 0;
}

uint32_t jam_control_length(Message* msg) {
  if (!msg) return 0;
  JamMessage* m = as_message(msg);
  return m->loaded && !m->control.empty() ? reported_length(m->control) : 0;
}

const BackEnd kJamBackEnd = {
    .traits =
        {
            .renumbersAfterKill = true,  // numbers are dense over the live messages
            .marksByUid = true,          // UIDs are JAM numbers; lastread in the .jlr
            .namesEveryDamage = true,
            .directory = false,
        },
    .validate = jam_validate,
    .open_area = [](const char* path, int mode, int type,
                    uint16_t) { return jam_open_area(path, mode, type); },
    .close_area = jam_close_area,
    .open_message = jam_open_message,
    .close_message = jam_close_message,
    .read = jam_read,
    .write = jam_write,
    .kill = jam_kill,
    .number_to_uid = jam_number_to_uid,
    .uid_to_number = jam_uid_to_number,
    .message_uid = [](Message* msg) -> uint32_t {
      JamMessage* m = as_message(msg);
      return m->creating ? 0 : m->uid;
    },
    .text_length = jam_text_length,
    .control_length = jam_control_length,
};
