// Writing JAM bases: P.jhr holds a 1024-byte base header and the message headers with their
// subfields, P.jdt the texts, P.jdx one 8-byte index record per JAM number. docs/jam.md
// describes the layout, the locking and the order of the writes that keeps a base readable by
// other JAM software when a writer dies at any point.
//
// A new message is built in memory by its writes and goes to disk at MessageClose in one
// locked section: text at the end of the .jdt, header at the end of the .jhr, the index record,
// the reply link of its parent, and last the base header, whose ModCounter tells every reader
// that the base changed. A header that no longer fits its place is written anew at the end of
// the .jhr; the old copy is marked deleted after the index has moved to the new one.
//
// Map: the one write function - the lock - creating a base - a message
//      turned into subfields - merging a rewrite into what is stored - appending, replacing,
//      rewriting in place - reply links - closing a message - the write-side operations.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "api_error.h"
#include "jam_base.h"

namespace jam {

namespace {

// Every write to a base file goes through here.
bool store(File& f, uint64_t at, const void* data, size_t n) { return f.write_at(at, data, n); }

// ModCounter + 1 and ActiveMsgs recounted: the write that makes every change count.
bool write_counters(BaseFiles& b) {
  BaseHeader& h = b.header;
  h.modCounter += 1;
  h.activeMsgs = live_count(b);
  put_u32(h.raw + kModCounterAt, h.modCounter);
  put_u32(h.raw + kActiveMsgsAt, h.activeMsgs);
  if (!store(b.jhr, kModCounterAt, h.raw + kModCounterAt, 8))
    return failed(b.jhrName, "cannot write base header");
  update_counts(b);
  return true;
}

bool write_index(BaseFiles& b, uint32_t position, uint32_t userCrc, uint32_t hdrOffset) {
  uint8_t raw[kIndexRecordSize];
  put_u32(raw, userCrc);
  put_u32(raw + 4, hdrOffset);
  if (!store(b.jdx, uint64_t(position) * kIndexRecordSize, raw, sizeof raw))
    return failed(b.jdxName, "cannot write index");
  return true;
}

// A write lock on byte 0 of the .jhr, as other JAM software on Unix takes it, held while
// headers, texts or the index change. The live map is read anew when the base changed since
// this process last looked (ModCounter or the index length moved).
bool lock_base(BaseFiles& b) {
  if (!b.jhr.lock(0, 1, true, kLockTimeoutMs))
    return failed(b.jhrName, "base is locked", ApiErrorKind::kLocked);
  drop_caches(b);
  uint8_t raw[kBaseMsgNumAt + 4];
  uint64_t jdxSize = b.jdx.size().value_or(0);
  bool same = b.mapped && read_exact(b.jhr, 0, raw, sizeof raw) &&
              memcmp(raw, b.header.raw, sizeof raw) == 0 && jdxSize / kIndexRecordSize == b.records;
  if (!same && !read_state(b)) {
    b.jhr.unlock(0, 1);
    return false;
  }
  b.jhrSize = b.jhr.size().value_or(0);
  b.jdtSize = b.jdt.size().value_or(0);
  if (b.jhrSize < kBaseHeaderSize) {
    b.jhr.unlock(0, 1);
    return corrupt(b.jhrName, 0, "base header cut short");
  }
  return true;
}

void unlock_base(BaseFiles& b) {
  drop_caches(b);
  b.jhr.unlock(0, 1);
}

// A new, empty base header: created now, no password, numbers from 1.
bool write_new_base(BaseFiles& b) {
  uint8_t raw[kBaseHeaderSize] = {};
  memcpy(raw, "JAM", 4);
  struct tm t = local_time(local_now());
  put_u32(raw + kDateCreatedAt, jam_date_of(pack_date(t)));
  put_u32(raw + kPasswordCrcAt, kNone);
  put_u32(raw + kBaseMsgNumAt, 1);
  if (!store(b.jhr, 0, raw, sizeof raw)) return failed(b.jhrName, "cannot write base header");
  return true;
}

}  // namespace

void release_files(BaseFiles* b) {
  if (--b->users > 0) return;
  auto& bases = open_bases();
  bases.erase(std::remove(bases.begin(), bases.end(), b), bases.end());
  delete b;
}

BaseFiles* open_files(const std::string& path, int mode) {
  std::string jhr = resolve_existing(path + ".jhr");
  for (BaseFiles* b : open_bases()) {
    if (b->jhrName == jhr) {
      ++b->users;
      return b;
    }
  }
  auto* b = new BaseFiles;
  b->users = 1;
  // what failed: of that kind, or a system call just now (kind from errno).
  auto fail = [&](const char* what, std::optional<ApiErrorKind> kind = std::nullopt) {
    if (kind)
      failed(path, what, *kind);
    else
      failed(path, what);
    delete b;
    return nullptr;
  };
  std::string dir = dir_name(path);
  std::string name = join_path(dir.empty() ? dir : resolve_existing(dir), base_name(path));
  bool haveJhr = file_exists(jhr);
  if (!haveJhr && mode == kOpenExisting) return fail("no such base", ApiErrorKind::kNotFound);
  b->jhrName = haveJhr ? jhr : name + ".jhr";
  b->jdtName = resolve_existing(path + ".jdt");
  b->jdxName = resolve_existing(path + ".jdx");
  if (!file_exists(b->jdtName)) b->jdtName = name + ".jdt";
  if (!file_exists(b->jdxName)) b->jdxName = name + ".jdx";
  bool haveJdt = file_exists(b->jdtName), haveJdx = file_exists(b->jdxName);
  if (haveJhr && (!haveJdt || !haveJdx)) {
    // Texts or index missing beside headers: made anew only for a base without messages.
    if (mode == kOpenExisting || file_size(b->jhrName).value_or(0) > kBaseHeaderSize)
      return fail(!haveJdx ? "index missing" : "text file missing", ApiErrorKind::kDamaged);
  }
  // Texts and index first, the header file last: a base whose creator stopped has no .jhr yet.
  if (!b->jdt.open(b->jdtName, File::kCreate) || !b->jdx.open(b->jdxName, File::kCreate))
    return fail(haveJhr ? "cannot open base files" : "cannot create base");
  if (!haveJhr) {
    // The lastread file belongs to the base as well: other JAM software takes a base without
    // one for missing and creates it anew, over the messages.
    std::string jlr = resolve_existing(path + ".jlr");
    if (!file_exists(jlr)) {
      File f;
      if (!f.open(name + ".jlr", File::kCreate)) return fail("cannot create base");
    }
    if (!b->jhr.open(b->jhrName, File::kCreateExclusive) &&
        !b->jhr.open(b->jhrName, File::kReadWrite))
      return fail("cannot create base");
  } else if (!b->jhr.open(b->jhrName, File::kReadWrite)) {
    return fail("cannot open base files");
  }
  // An empty .jhr is a creation that never finished (or is under way in another process): the
  // header is written under the lock, after looking again that the file is still empty.
  if (b->jhr.size().value_or(1) == 0) {
    if (mode == kOpenExisting) {
      corrupt(b->jhrName, 0, "empty header file: the base was never finished");
      delete b;
      return nullptr;
    }
    if (!b->jhr.lock(0, 1, true, kLockTimeoutMs))
      return fail("base is locked", ApiErrorKind::kLocked);
    bool ok = true;
    if (b->jhr.size().value_or(1) == 0) {
      if (b->jdx.size().value_or(1) != 0) {
        ok = corrupt(b->jhrName, 0, "empty header file beside a non-empty index");
      } else {
        ok = write_new_base(*b);
      }
    }
    b->jhr.unlock(0, 1);
    if (!ok) {
      delete b;
      return nullptr;
    }
  }
  if (!read_state(*b)) {
    delete b;
    return nullptr;
  }
  open_bases().push_back(b);
  return b;
}

namespace {

// ---- A message turned into subfields ----

bool starts(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The kludges of control information that have subfields of their own, with the text that
// leads their value. Every other kludge is stored whole as FTSKLUDGE; INTL, FMPT and TOPT are
// not stored, since the addresses hold their content.
struct KludgeKind {
  const char* lead;
  uint16_t id;
};
constexpr KludgeKind kKludgeKinds[] = {
    {"MSGID: ", kMsgId}, {"REPLY: ", kReplyId},   {"PID: ", kPid},
    {"FLAGS ", kFlags},  {"TZUTC: ", kTzUtcInfo}, {"Via ", kTrace},
};

bool is_control_kind(uint16_t id) {
  return id == kMsgId || id == kReplyId || id == kPid || id == kFlags || id == kTzUtcInfo ||
         id == kFtsKludge;
}
bool is_trailer_kind(uint16_t id) { return id == kSeenBy2D || id == kPath2D || id == kTrace; }

void control_subfields(std::string_view control, std::vector<Subfield>& out) {
  size_t at = 0;
  while (at < control.size()) {
    size_t next = control.find('\x01', at + 1);
    if (next == std::string_view::npos) next = control.size();
    std::string_view k = control.substr(at, next - at);
    at = next;
    if (!k.empty() && k[0] == '\x01') k.remove_prefix(1);
    if (k.empty()) continue;
    if (starts(k, "INTL ") || starts(k, "FMPT ") || starts(k, "TOPT ")) continue;
    uint16_t id = kFtsKludge;
    for (const KludgeKind& kind : kKludgeKinds) {
      if (starts(k, kind.lead)) {
        id = kind.id;
        k.remove_prefix(strlen(kind.lead));
        break;
      }
    }
    out.push_back({id, std::string(k)});
  }
}

// Takes the trailing SEEN-BY, ^APATH and ^AVia lines (in that order, each ending in CR) off
// text, as subfields. "Hi\rSEEN-BY: 1/2\r\x01PATH: 1/2\r" leaves "Hi\r".
void trailer_subfields(std::string& text, std::vector<Subfield>& out) {
  std::vector<Subfield> found;  // last line first
  size_t end = text.size();
  int stage = 0;  // 0 Via, 1 PATH, 2 SEEN-BY may still come
  while (end > 0 && text[end - 1] == '\r') {
    size_t start = 0;
    if (end >= 2) {
      size_t cr = text.rfind('\r', end - 2);
      start = cr == std::string::npos ? 0 : cr + 1;
    }
    std::string_view line(text.data() + start, end - 1 - start);
    uint16_t id;
    size_t lead;
    if (stage <= 0 && starts(line, "\x01Via ")) {
      id = kTrace, lead = 5;
    } else if (stage <= 1 && starts(line, "\x01PATH: ")) {
      id = kPath2D, lead = 7, stage = 1;
    } else if (starts(line, "SEEN-BY: ")) {
      id = kSeenBy2D, lead = 9, stage = 2;
    } else {
      break;
    }
    found.push_back({id, std::string(line.substr(lead))});
    end = start;
  }
  text.resize(end);
  for (auto it = found.rbegin(); it != found.rend(); ++it) out.push_back(std::move(*it));
}

void set_sub(std::vector<Subfield>& subs, uint16_t id, std::string value, bool keep) {
  auto it = std::find_if(subs.begin(), subs.end(), [&](const Subfield& s) { return s.id == id; });
  if (it == subs.end()) {
    if (keep) subs.push_back({id, std::move(value)});
    return;
  }
  if (keep) {
    it->data = std::move(value);
    ++it;
  } else {
    it = subs.erase(it);
  }
  // A second subfield of the same kind would contradict the new value.
  subs.erase(std::remove_if(it, subs.end(), [&](const Subfield& s) { return s.id == id; }),
             subs.end());
}

bool zero(const Address& a) { return a == Address{}; }

// Applies to s what the caller changed from the header as it was read (loaded) to the header it
// wrote (wanted); everything else stays as stored: a name longer than the header holds, other
// subfields, JAM-only bits, TimesRead, Cost, DateReceived.
void merge_header(Stored& s, const MessageHeader& loaded, const MessageHeader& wanted) {
  FixedHeader& f = s.fixed;
  auto changed = [](const auto& a, const auto& b) { return memcmp(&a, &b, sizeof a) != 0; };
  if (changed(loaded.orig, wanted.orig))
    set_sub(s.subs, kOAddress, address_subfield(wanted.orig), !zero(wanted.orig));
  if (changed(loaded.dest, wanted.dest))
    set_sub(s.subs, kDAddress, address_subfield(wanted.dest), !zero(wanted.dest));
  if (changed(loaded.from, wanted.from))
    set_sub(s.subs, kSenderName, field_text(wanted.from), true);
  if (changed(loaded.to, wanted.to)) set_sub(s.subs, kReceiverName, field_text(wanted.to), true);
  if (changed(loaded.subject, wanted.subject))
    set_sub(s.subs, kSubject, field_text(wanted.subject), true);
  uint32_t want = wanted.attr & ~kAttrUidValid;
  uint32_t diff = (loaded.attr ^ want) & ~kAttrUidValid;
  for (const AttrPair& p : kAttrMap) {
    if (!(diff & p.fts)) continue;
    f.attribute = (want & p.fts) ? f.attribute | p.jam : f.attribute & ~p.jam;
  }
  uint32_t other = diff & ~mapped_fts_bits();
  f.attribute2 = (f.attribute2 & ~other) | (want & other);
  if (changed(loaded.dateWritten, wanted.dateWritten))
    f.dateWritten = jam_date_of(wanted.dateWritten);
  if (changed(loaded.dateArrived, wanted.dateArrived))
    f.dateProcessed = jam_date_of(wanted.dateArrived);
  if (loaded.replyTo != wanted.replyTo) f.replyTo = wanted.replyTo;
  if (loaded.replyLinks[0] != wanted.replyLinks[0]) f.reply1st = wanted.replyLinks[0];
}

// The control information and text of s replaced (each when given).
void replace_body(Stored& s, const std::string* control, const std::string* text) {
  std::vector<Subfield> subs;
  for (Subfield& sf : s.subs) {
    bool gone = (control && is_control_kind(sf.id)) || (text && is_trailer_kind(sf.id)) ||
                (control && sf.id == kTrace && !text);
    if (!gone) subs.push_back(std::move(sf));
  }
  if (control) control_subfields(*control, subs);
  if (text) {
    s.text = *text;
    trailer_subfields(s.text, subs);
  }
  s.subs = std::move(subs);
}

std::string first_of(const std::vector<Subfield>& subs, uint16_t id, bool* found) {
  for (const Subfield& s : subs)
    if (s.id == id) {
      *found = true;
      return s.data;
    }
  *found = false;
  return {};
}

// The stored bytes of a header: fixed part with SubfieldLen and the id CRCs, then subfields.
std::string encode_header(Stored& s) {
  std::string subs;
  for (const Subfield& sf : s.subs) put_subfield(subs, sf.id, sf.data);
  bool have;
  std::string v = first_of(s.subs, kMsgId, &have);
  s.fixed.msgIdCrc = have ? id_crc(v) : kNone;
  v = first_of(s.subs, kReplyId, &have);
  s.fixed.replyCrc = have ? id_crc(v) : kNone;
  s.fixed.subfieldLen = uint32_t(subs.size());
  s.subRaw = subs;
  s.fixed.txtLen = uint32_t(s.text.size());
  std::string out(kHeaderSize, '\0');
  encode_fixed(s.fixed, reinterpret_cast<uint8_t*>(out.data()));
  return out + subs;
}

uint32_t user_crc(const Stored& s) {
  bool have;
  return jam_crc(first_of(s.subs, kReceiverName, &have));
}

// A new message as stored: every header field from the caller, the area kind as JAM type bit.
Stored new_stored(const MessageHeader& h, const std::string& control, const std::string& text,
                  int areaType) {
  Stored s;
  FixedHeader& f = s.fixed;
  if (!zero(h.orig)) s.subs.push_back({kOAddress, address_subfield(h.orig)});
  if (!zero(h.dest)) s.subs.push_back({kDAddress, address_subfield(h.dest)});
  s.subs.push_back({kSenderName, field_text(h.from)});
  s.subs.push_back({kReceiverName, field_text(h.to)});
  s.subs.push_back({kSubject, field_text(h.subject)});
  replace_body(s, &control, &text);
  uint32_t attr = h.attr & ~kAttrUidValid;
  f.attribute = jam_attr_of(attr) | ((areaType & kAreaEcho) ? kJamTypeEcho : kJamTypeNet);
  f.attribute2 = attr & ~mapped_fts_bits();
  f.dateWritten = jam_date_of(h.dateWritten);
  f.dateProcessed = jam_date_of(h.dateArrived);
  f.replyTo = h.replyTo;
  f.reply1st = h.replyLinks[0];
  return s;
}

// ---- Appending, replacing, rewriting ----

// The message whose JAM number is uid as stored now, under the lock. False when it is gone.
bool current_stored(BaseFiles& b, uint32_t uid, uint32_t& position, Stored& s, bool withText) {
  position = uid - b.header.baseMsgNum;
  uint32_t crc, hdr;
  if (uid < b.header.baseMsgNum || position >= b.records ||
      !read_index(b, position, crc, hdr, false) || hdr == kNone ||
      !load_stored(b, hdr, s, withText, false) || (s.fixed.attribute & kJamDeleted))
    return failed(b.jhrName, "message is gone", ApiErrorKind::kNotFound);
  parse_subs(s);
  return true;
}

// Marks the header at offset deleted with no text: one write over Attribute..TxtLen.
bool mark_deleted(BaseFiles& b, const Stored& old) {
  uint8_t raw[16];
  put_u32(raw, old.fixed.attribute | kJamDeleted);
  put_u32(raw + 4, old.fixed.attribute2);
  put_u32(raw + 8, old.fixed.txtOffset);
  put_u32(raw + 12, 0);
  if (!store(b.jhr, uint64_t(old.hdrOffset) + kAttributeAt, raw, sizeof raw))
    return failed(b.jhrName, "cannot mark header deleted");
  return true;
}

// Sets the reply link field at offset field of the header at hdr.
bool write_link(BaseFiles& b, uint32_t hdr, int field, uint32_t value) {
  uint8_t raw[4];
  put_u32(raw, value);
  if (!store(b.jhr, uint64_t(hdr) + field, raw, 4))
    return failed(b.jhrName, "cannot write reply link");
  return true;
}

// Links the new message uid into the answers of its parent: the parent's Reply1st when it has
// none, else the ReplyNext of the last answer in the chain. A chain that loops or leaves the
// base is not followed further.
bool link_reply(BaseFiles& b, uint32_t parent, uint32_t uid) {
  uint32_t position;
  Stored p;
  if (parent == uid || !current_stored(b, parent, position, p, false)) {
    clear_api_error();
    return true;
  }
  if (p.fixed.reply1st == 0) return write_link(b, p.hdrOffset, kReply1stAt, uid);
  uint32_t at = p.fixed.reply1st;
  for (int steps = 0; steps < 10000 && at != uid; ++steps) {
    Stored r;
    if (!current_stored(b, at, position, r, false)) break;
    if (r.fixed.replyNext == 0) return write_link(b, r.hdrOffset, kReplyNextAt, uid);
    at = r.fixed.replyNext;
  }
  clear_api_error();
  return true;
}

// Writes s as the message at position (a new one when position == b.records): text at the end
// of the .jdt, header at the end of the .jhr, the index record, the old header (if any) marked
// deleted, the parent's reply link, and last the counters. REQUIRES: the base is locked.
bool write_anew(BaseFiles& b, uint32_t position, Stored& s, const Stored* old, bool link) {
  s.fixed.msgNum = b.header.baseMsgNum + position;
  s.fixed.txtOffset = uint32_t(s.text.empty() ? 0 : b.jdtSize);
  if (b.jdtSize + s.text.size() > 0xFFFFFFFFull)
    return failed(b.jdtName, "text file full", ApiErrorKind::kFull);
  std::string head = encode_header(s);
  if (b.jhrSize + head.size() > 0xFFFFFFFFull)
    return failed(b.jhrName, "header file full", ApiErrorKind::kFull);
  if (!s.text.empty() && !store(b.jdt, b.jdtSize, s.text.data(), s.text.size()))
    return failed(b.jdtName, "cannot write text");
  b.jdtSize += s.text.size();
  uint32_t hdr = uint32_t(b.jhrSize);
  if (!store(b.jhr, hdr, head.data(), head.size())) return failed(b.jhrName, "cannot write header");
  b.jhrSize += head.size();
  if (!write_index(b, position, user_crc(s), hdr)) return false;
  s.hdrOffset = hdr;
  if (position >= b.records) {
    // Records between the old end and position (none in a sound base) hold no message.
    for (uint32_t p = b.records; p < position; ++p) b.holes.push_back(p);
    b.records = position + 1;
  } else {
    auto it = std::lower_bound(b.holes.begin(), b.holes.end(), position);
    if (it != b.holes.end() && *it == position) b.holes.erase(it);
  }
  if (old && !mark_deleted(b, *old)) return false;
  if (link && s.fixed.replyTo != 0 && !link_reply(b, s.fixed.replyTo, s.fixed.msgNum)) return false;
  return write_counters(b);
}

// Writes the header of s over its old place when it has the same size, else anew at the end of
// the .jhr. REQUIRES: the base is locked; old is the message as stored now at position.
bool write_header(BaseFiles& b, uint32_t position, Stored& s, const Stored& old) {
  std::string head = encode_header(s);
  s.fixed.txtLen = old.fixed.txtLen;  // the text stays where it is
  put_u32(reinterpret_cast<uint8_t*>(head.data()) + kTxtLenAt, old.fixed.txtLen);
  if (s.fixed.subfieldLen == old.fixed.subfieldLen) {
    if (!store(b.jhr, old.hdrOffset, head.data(), head.size()))
      return failed(b.jhrName, "cannot write header");
    s.hdrOffset = old.hdrOffset;
    if (user_crc(s) != user_crc(old) && !write_index(b, position, user_crc(s), old.hdrOffset))
      return false;
    return write_counters(b);
  }
  if (b.jhrSize + head.size() > 0xFFFFFFFFull)
    return failed(b.jhrName, "header file full", ApiErrorKind::kFull);
  uint32_t hdr = uint32_t(b.jhrSize);
  if (!store(b.jhr, hdr, head.data(), head.size())) return failed(b.jhrName, "cannot write header");
  b.jhrSize += head.size();
  s.hdrOffset = hdr;
  return write_index(b, position, user_crc(s), hdr) && mark_deleted(b, old) && write_counters(b);
}

// The new message m at MessageClose: appended, or in place of the message it replaces when that
// is still there.
bool commit_created(JamMessage& m) {
  BaseFiles& b = *m.owner->files;
  std::string text(m.newText.c_str());
  Stored s = new_stored(m.header, m.newControl, text, m.owner->type);
  if (!lock_base(b)) return false;
  uint32_t position = b.records;
  Stored old;
  bool replacing = false;
  if (m.uid != 0) {
    uint32_t p;
    replacing = current_stored(b, m.uid, p, old, false);
    if (replacing) position = p;
    clear_api_error();
  }
  bool ok = uint64_t(b.header.baseMsgNum) + position < 0xFFFFFFFFull &&
            write_anew(b, position, s, replacing ? &old : nullptr, !replacing);
  if (!ok && ApiLastErrorKind() == ApiErrorKind::kNone)
    failed(b.jhrName, "base is full", ApiErrorKind::kFull);
  if (ok) {
    m.uid = b.header.baseMsgNum + position;
    m.number = number_of(b, position);
  }
  unlock_base(b);
  return ok;
}

// The header (and, when bodyChanged, control and text) of an existing message written back:
// merged into the message as stored now.
bool commit_existing(JamMessage& m, bool body) {
  BaseFiles& b = *m.owner->files;
  if (!lock_base(b)) return false;
  uint32_t position;
  Stored now;
  bool ok = current_stored(b, m.uid, position, now, body);
  if (ok) {
    Stored s = now;
    merge_header(s, m.shown, m.header);
    if (body) {
      std::string text(m.newText.c_str());
      replace_body(s, m.newControl.empty() ? nullptr : &m.newControl,
                   m.textGiven ? &text : nullptr);
      ok = write_anew(b, position, s, &now, false);
    } else {
      s.text.clear();
      ok = write_header(b, position, s, now);
    }
    if (ok) {
      std::string trailer;
      present(s, m.shown, m.control, trailer);
      if (body) {
        m.text = std::move(s.text);
        shown_text(m.text, trailer);
      }
      s.text.clear();
      m.stored = std::move(s);
      m.number = number_of(b, position);
    }
  }
  unlock_base(b);
  return ok;
}

void free_message(JamMessage* m) {
  JamArea* a = m->owner;
  a->open.erase(std::remove(a->open.begin(), a->open.end(), m), a->open.end());
  delete m;
}

// A piece at the write position, clipped to the declared text.
void put_piece(JamMessage& m, const char* piece, uint32_t n) {
  uint32_t pos = std::min<uint32_t>(m.textPos, uint32_t(m.newText.size()));
  uint32_t k = std::min<uint32_t>(n, uint32_t(m.newText.size()) - pos);
  if (k) memcpy(m.newText.data() + pos, piece, k);
  m.textPos = pos + k;
}

}  // namespace

int close_message(JamMessage* m) {
  int rc = 0;
  if (m->failedWrite) {
    rc = -1;
  } else if (m->creating && m->written) {
    rc = commit_created(*m) ? 0 : -1;
  } else if (!m->creating && m->bodyChanged) {
    rc = commit_existing(*m, true) ? 0 : -1;
  }
  if (rc == 0 && m->number && m->uid) {
    m->owner->current = m->number;
    m->owner->currentUid = m->uid;
  }
  free_message(m);
  return rc;
}

}  // namespace jam

using namespace jam;

int jam_close_message(Message* msg) {
  if (!msg) return -1;
  return close_message(as_message(msg));
}

int jam_write(Message* msg, int append, const MessageHeader* header, const char* piece,
              uint32_t pieceLength, uint32_t total, uint32_t controlLength, const char* control) {
  if (!msg) return -1;
  JamMessage* m = as_message(msg);
  if (m->mode == kMsgRead || m->failedWrite) return -1;
  if (int32_t(total) < 0) total = 0;
  if (int32_t(pieceLength) < 0 || !piece) pieceLength = 0;
  if (!m->written) {
    if (!header) {
      return failed(m->owner->files->jhrName, "first write without header",
                    ApiErrorKind::kInvalidArgument),
             -1;
    }
    m->header = *header;
    if (control && controlLength > 0 && int32_t(controlLength) > 0)
      m->newControl.assign(control, strnlen(control, controlLength));
    if (m->creating || pieceLength > 0 || !m->newControl.empty()) {
      m->newText.assign(std::max(total, pieceLength), '\0');
      m->textPos = 0;
      put_piece(*m, piece, pieceLength);
      m->bodyChanged = !m->creating;
      m->textGiven = pieceLength > 0 || total > 0;
    }
    m->written = true;
    if (!m->creating && !m->bodyChanged && !commit_existing(*m, false)) return -1;
    return 0;
  }
  if (header) {
    m->header = *header;
    if (!m->creating && !m->bodyChanged && !commit_existing(*m, false)) return -1;
  }
  if (pieceLength) {
    if (!m->creating && !m->bodyChanged) {
      // Text after a header-only first write goes over the text as it is.
      m->newText = m->text;
      m->bodyChanged = true;
    }
    m->textGiven = true;
    if (!append) m->textPos = 0;
    put_piece(*m, piece, pieceLength);
  }
  return 0;
}

int jam_kill(Area* area, uint32_t number) {
  if (!area || number == 0) return -1;
  JamArea* a = as_area(area);
  BaseFiles& b = *a->files;
  if (!lock_base(b)) return -1;
  // The message this handle opened last is killed by its JAM number: another process may have
  // killed an earlier message since, and its number would now name the next message.
  uint32_t uid;
  if (a->currentUid != 0 && number == a->current) {
    uid = a->currentUid;
  } else {
    uint32_t position = position_of(b, number);
    uid = position == kNone ? 0 : b.header.baseMsgNum + position;
  }
  uint32_t position;
  Stored s;
  bool ok = uid != 0 && current_stored(b, uid, position, s, false);
  if (uid == 0) failed(b.jhrName, "no such message", ApiErrorKind::kNotFound);
  // The header first, then the index record, then the counters.
  ok = ok && mark_deleted(b, s) && write_index(b, position, kNone, kNone);
  if (ok) {
    auto it = std::lower_bound(b.holes.begin(), b.holes.end(), position);
    if (it == b.holes.end() || *it != position) b.holes.insert(it, position);
    ok = write_counters(b);
  }
  unlock_base(b);
  if (ok && a->current >= number && a->current > 0) {
    --a->current;
    a->currentUid = 0;
  }
  return ok ? 0 : -1;
}
