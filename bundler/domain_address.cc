/*
 * Turns configuration text into addresses with an optional domain, and addresses back into text.
 * read_address refuses a token holding "-1" or "65535" and widens each '*' to 65535. It takes the
 * default zone and net from own-address slot 0. Any domain it reads goes through intern_domain,
 * which shares entries of the settings' domain table by case-insensitive prefix.
 */
#include "domain_address.h"

#include "settings.h"

namespace {

bool is_white(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The first run of characters other than white space.
std::string_view first_token(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size() && is_white(text[begin])) ++begin;
  size_t end = begin;
  while (end < text.size() && !is_white(text[end])) ++end;
  return text.substr(begin, end - begin);
}

}  // namespace

DomainEntry* intern_domain(BundlerSettings& s, std::string_view text) {
  for (int i = 0; i < s.domainCount; ++i) {
    const std::string& name = s.domains[i]->name;
    // An entry longer than the text cannot be its prefix: text "fido" skips entry "fidonet" and
    // gets an entry of its own.
    if (name.size() > text.size()) continue;
    bool same = true;
    for (size_t k = 0; k < name.size() && same; ++k) same = lower(name[k]) == lower(text[k]);
    // Entries are tried in table order, so the first one that prefixes the text wins.
    if (same) return s.domains[i];
  }
  if (s.domainCount >= kMaxDomains) return nullptr;
  DomainEntry& entry = s.domainStore.emplace_back();
  entry.name = std::string(text);
  s.domains[s.domainCount++] = &entry;
  return &entry;
}

DomainAddress read_address(BundlerSettings& s, std::string_view text, std::string* fatal) {
  std::string_view token = first_token(text);
  const char* refused = nullptr;
  if (token.find("-1") != std::string_view::npos) {
    refused = "Address: `-1' not allowed in `";
  } else if (token.find("65535") != std::string_view::npos) {
    refused = "Address: `65535' not allowed in `";
  }
  if (refused != nullptr) {
    if (fatal != nullptr) *fatal = std::string(refused) + std::string(token) + "'!";
    return DomainAddress{};
  }
  std::string expanded;
  for (char c : token) {
    if (c == '*') {
      expanded += "65535";
    } else {
      expanded += c;
    }
  }

  const DomainAddress& slot0 = s.ownAddresses[0];
  // Slot 0 with node 65535 counts as no own address yet, and the zone then defaults to 0.
  const uint16_t startZone = slot0.node == 65535 ? 0 : slot0.zone;
  std::string_view domain;
  Address read = read_address_form(expanded, startZone, slot0.net, &domain);
  DomainAddress a{read.zone, read.net, read.node, read.point, nullptr};
  if (!domain.empty()) a.domain = intern_domain(s, domain);
  return a;
}

std::string address_text(const BundlerSettings& s, const DomainAddress& a) {
  std::string out = short_address_text(plain_address(a), !s.noZones);
  if (a.domain != nullptr) out += "@" + a.domain->name;
  return out;
}
