/*
 * Turns a Record into compact JSON and back, and fills a FileStat from the system's stat data.
 * Encoding builds each nested object in a writer of its own and inserts the finished text into the
 * record's. Decoding keeps no document: the parser's events drive RecordReader, whose state is the
 * object it stands in, the member named last, the members seen and the depth of a skipped value. A
 * handler that returns false ends the parse, and decode_record then gives no record. Member names
 * are spelled once for writing and once for reading, so the two must change together.
 */
#include "core/record.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <nlohmann/json.hpp>

#include "core/json_writer.h"

namespace tess {
namespace {

using Json = nlohmann::json;

void write_i64_field(JsonObjectWriter& w, std::string_view key, int64_t value) {
  write_json_raw_field(w, key, std::to_string(value));
}

// An absent value is written as null, not left out; for inode and device the reader takes null and
// a missing member alike.
void write_opt_u64_field(JsonObjectWriter& w, std::string_view key, std::optional<uint64_t> value) {
  write_json_raw_field(w, key, value ? std::to_string(*value) : "null");
}

// The finished object goes in as raw text, since a string field would quote and escape it. The
// names here must match kStat in the reader.
void write_file_stat_field(JsonObjectWriter& w, std::string_view key, const FileStat& stat) {
  JsonObjectWriter object;
  write_json_u64_entry(object, "size", stat.size);
  write_i64_field(object, "mtime", stat.mtime);
  write_json_u32_field(object, "mtime_nsec", stat.mtime_nsec);
  write_opt_u64_field(object, "inode", stat.inode);
  write_opt_u64_field(object, "device", stat.device);
  write_json_raw_field(w, key, std::move(object).finish());
}

// The choice between size and reason must agree with finish_outcome, which refuses an outcome
// lacking the one its result needs. An adopted variant of 1200 bytes has the members result
// "adopted" and size 1200, and no reason.
void write_outcome_field(JsonObjectWriter& w, std::string_view key,
                         const std::optional<Outcome>& outcome) {
  // encode_record calls this for set outcomes only, so its output never holds this null; the
  // reader would take it as no outcome.
  if (!outcome) {
    write_json_raw_field(w, key, "null");
    return;
  }
  JsonObjectWriter object;
  write_json_str_field(object, "result", outcome_name(outcome->result));
  if (outcome->result == OutcomeKind::Adopted || outcome->result == OutcomeKind::Rejected) {
    write_json_u64_entry(object, "size", outcome->size);
  } else {
    write_json_str_field(object, "reason", outcome->reason);
  }
  write_json_raw_field(w, key, std::move(object).finish());
}

// One scalar of the text as the parser reports it. The parser gives a
// number without a minus as unsigned and one with a minus as signed; a
// number that fits neither, or has a fraction or exponent, is Other.
struct Scalar {
  // Other also stands for booleans, which no known member accepts.
  enum class Kind : uint8_t { Null, Unsigned, Signed, String, Other };
  Kind kind = Kind::Other;
  uint64_t u = 0;
  int64_t i = 0;
  // Points at the parser's own string, which the reader may move from but must not keep after the
  // event.
  std::string* text = nullptr;
};

// The unsigned kind covers the whole 64-bit range, so an inode above the signed maximum survives a
// round trip.
std::optional<uint64_t> read_u64(const Scalar& v) {
  if (v.kind == Scalar::Kind::Unsigned) return v.u;
  if (v.kind == Scalar::Kind::Signed && v.i >= 0) return uint64_t(v.i);  // "-0"
  return std::nullopt;
}

// The bound is checked before the cast: 9223372036854775808 arrives as unsigned and is refused
// here, where a bare cast would make it negative.
std::optional<int64_t> read_i64(const Scalar& v) {
  if (v.kind == Scalar::Kind::Signed) return v.i;
  if (v.kind == Scalar::Kind::Unsigned && v.u <= uint64_t(std::numeric_limits<int64_t>::max())) {
    return int64_t(v.u);
  }
  return std::nullopt;
}

// Builds a Record straight from the parser's events, without a document.
// Known members of the record, its source and its outcomes are read and
// refused when given twice; other members are skipped whatever they hold.
// Returning false stops the parse: the text is no valid record.
class RecordReader {
 public:
  // The parser calls these handlers by name and signature. The braces fill Scalar in the order
  // kind, u, i, text, hence the 0 before a signed value; empty braces leave the kind at Other.
  bool null() { return scalar({Scalar::Kind::Null}); }
  bool boolean(bool) { return scalar({}); }
  bool number_integer(int64_t i) { return scalar({Scalar::Kind::Signed, 0, i}); }
  bool number_unsigned(uint64_t u) { return scalar({Scalar::Kind::Unsigned, u}); }
  bool number_float(double, const std::string&) { return scalar({}); }
  bool string(std::string& text) { return scalar({Scalar::Kind::String, 0, 0, &text}); }
  bool binary(Json::binary_t&) { return scalar({}); }
  // Returning false makes sax_parse report failure instead of throwing.
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  bool start_object(size_t) {
    // The text must be an object at the top: an array reaches nested() and a lone scalar reaches
    // scalar(), and both refuse it in this state.
    if (skipping_ == 0 && in_ == In::Nothing) return enter(In::Record);
    if (skipping_ == 0 && in_ == In::Record && pending_ == Member::Source) {
      return enter(In::Source);
    }
    if (skipping_ == 0 && in_ == In::Record &&
        (pending_ == Member::Webp || pending_ == Member::Avif)) {
      // Cleared for each outcome, so that "avif" cannot inherit a size or reason left over from
      // "webp".
      outcome_ = {};
      outcome_slot_ = pending_ == Member::Webp ? &record_.webp : &record_.avif;
      return enter(In::Outcome);
    }
    return nested();
  }
  bool start_array(size_t) {
    if (skipping_ == 0 && in_ == In::Record && pending_ == Member::Notes) return enter(In::Notes);
    return nested();
  }
  bool end_object() {
    // The end of a skipped value only lowers the depth. For an unknown member holding {"a":[1]}
    // the depth goes 1, 2, 1, 0, and the reader's own state does not move.
    if (skipping_ > 0) return --skipping_, true;
    switch (in_) {
      // A record needs its source and converted_at; outcomes, notes and digest may be missing. A
      // seen bit is enough here, because a member with an unacceptable value has already stopped
      // the parse.
      case In::Record: in_ = In::Done; return seen(Member::Source) && seen(Member::ConvertedAt);
      // Without mtime_nsec, inode or device the fields keep their defaults: 0, none and none.
      case In::Source: in_ = In::Record; return seen(Member::Size) && seen(Member::Mtime);
      case In::Outcome: in_ = In::Record; return finish_outcome();
      default: return false;
    }
  }
  bool end_array() {
    if (skipping_ > 0) return --skipping_, true;
    in_ = In::Record;  // only the notes are read as an array
    return true;
  }
  // Remembers which member the next value belongs to. Names inside a skipped value are passed over
  // before the lookup, so a "size" in there neither sets a bit nor counts as a duplicate.
  bool key(std::string& name) {
    if (skipping_ > 0) return true;
    pending_ = member_named(name);
    // Unknown names have no bit, so they may repeat.
    if (pending_ == Member::Skip) return true;
    const uint32_t bit = 1u << uint32_t(pending_);
    if (seen_ & bit) return false;  // given twice
    seen_ |= bit;
    return true;
  }

  bool done() const { return in_ == In::Done; }
  // Moves the record out, so it is to be called once, after done() has returned true.
  Record take() { return std::move(record_); }

 private:
  enum class In : uint8_t { Nothing, Record, Source, Outcome, Notes, Done };
  // The members read, one bit each in `seen_`: the record's, then its
  // source's, then an outcome's (cleared for each outcome).
  enum class Member : uint8_t {
    // The position of an enumerator is its bit number in seen_, so the order matters to
    // kOutcomeBits.
    Source, Webp, Avif, ConvertedAt, Notes, Digest,
    Size, Mtime, MtimeNsec, Inode, Device,
    Result, OutcomeSize, Reason,
    Skip,
  };
  // Result has the value 11, so the mask covers bits 11 to 13. It is right only while Result,
  // OutcomeSize and Reason stay next to each other in this order or with Result first.
  static constexpr uint32_t kOutcomeBits = 0b111u << uint32_t(Member::Result);

  // The members of an outcome can come in any order, so size and reason wait here until the
  // closing brace, when the result tells which one is needed.
  struct PartialOutcome {
    std::optional<OutcomeKind> result;
    std::optional<uint64_t> size;  // none when missing or no u64
    std::optional<std::string> reason;  // none when missing or no string
  };

  // The same name means different members by place: "size" is Size in the source and OutcomeSize
  // in an outcome.
  Member member_named(std::string_view name) const {
    struct Named {
      std::string_view name;
      Member member;
    };
    static constexpr Named kRecord[] = {
        {"source", Member::Source},       {"webp", Member::Webp},   {"avif", Member::Avif},
        {"converted_at", Member::ConvertedAt}, {"notes", Member::Notes}, {"digest", Member::Digest}};
    static constexpr Named kStat[] = {{"size", Member::Size},
                                      {"mtime", Member::Mtime},
                                      {"mtime_nsec", Member::MtimeNsec},
                                      {"inode", Member::Inode},
                                      {"device", Member::Device}};
    static constexpr Named kOutcome[] = {
        {"result", Member::Result}, {"size", Member::OutcomeSize}, {"reason", Member::Reason}};
    auto find = [&](std::span<const Named> names) {
      const auto it = std::ranges::find(names, name, &Named::name);
      return it == names.end() ? Member::Skip : it->member;
    };
    switch (in_) {
      case In::Record: return find(kRecord);
      case In::Source: return find(kStat);
      case In::Outcome: return find(kOutcome);
      default: return Member::Skip;
    }
  }

  bool seen(Member member) const { return (seen_ >> uint32_t(member)) & 1u; }
  bool enter(In in) {
    in_ = in;
    // Lets the second outcome give the same names again. The source's bits need no clearing, since
    // a second source is refused as a duplicate.
    if (in == In::Outcome) seen_ &= ~kOutcomeBits;
    pending_ = Member::Skip;
    return true;
  }
  // An object or array that is not entered: skipped as (or inside) the value
  // of a member that is not read, refused as a value that must be a scalar.
  // An outcome's size or reason that is no scalar is no valid one, but only
  // refuses the record when its result needs that member.
  bool nested() {
    // So an outcome with result "failed", a reason and "size":[1] is accepted, while "digest":[1]
    // ends the parse.
    const bool skipped = skipping_ > 0 ||
                         ((in_ == In::Record || in_ == In::Source || in_ == In::Outcome) &&
                          pending_ == Member::Skip) ||
                         (in_ == In::Outcome &&
                          (pending_ == Member::OutcomeSize || pending_ == Member::Reason));
    if (skipped) ++skipping_;
    return skipped;
  }

  bool scalar(const Scalar& v) {
    if (skipping_ > 0) return true;
    // Array elements have no names, so the notes are handled before pending_ is consulted; one
    // element that is no string refuses the record.
    if (in_ == In::Notes) {
      if (v.kind != Scalar::Kind::String) return false;
      record_.notes.push_back(std::move(*v.text));
      return true;
    }
    const Member member = pending_;
    pending_ = Member::Skip;
    if (in_ == In::Nothing || in_ == In::Done) return false;
    const bool null = v.kind == Scalar::Kind::Null;
    switch (member) {
      case Member::Skip: return true;
      // These must be an object and an array; even null is refused.
      case Member::Source:
      case Member::Notes: return false;
      case Member::Webp:
      // Null leaves the outcome unset, and any other scalar refuses the record.
      case Member::Avif: return null;
      case Member::ConvertedAt: return assign(read_i64(v), record_.converted_at);
      case Member::Digest:
        if (v.kind == Scalar::Kind::String) record_.digest = std::move(*v.text);
        return null || v.kind == Scalar::Kind::String;
      case Member::Size: return assign(read_u64(v), record_.source.size);
      case Member::Mtime: return assign(read_i64(v), record_.source.mtime);
      case Member::MtimeNsec: {
        const auto n = read_u64(v);
        // Checked before narrowing, as 4294967296 would otherwise become 0.
        if (!n || *n > std::numeric_limits<uint32_t>::max()) return false;
        record_.source.mtime_nsec = uint32_t(*n);
        return true;
      }
      case Member::Inode: return null || assign_optional(read_u64(v), record_.source.inode);
      case Member::Device: return null || assign_optional(read_u64(v), record_.source.device);
      case Member::Result: return v.kind == Scalar::Kind::String && read_result(*v.text);
      // An unfit value is stored as none and not refused yet; finish_outcome decides whether it
      // matters.
      case Member::OutcomeSize: outcome_.size = read_u64(v); return true;
      case Member::Reason:
        if (v.kind == Scalar::Kind::String) outcome_.reason = std::move(*v.text);
        return true;
    }
    return false;
  }

  // The returned flag goes straight back to the parser, so a value that could not be read stops
  // it.
  template <typename T, typename U>
  static bool assign(const std::optional<T>& value, U& out) {
    if (value) out = *value;
    return value.has_value();
  }
  template <typename T>
  static bool assign_optional(const std::optional<T>& value, std::optional<T>& out) {
    out = value;
    return value.has_value();
  }

  // Compares with outcome_name, so reader and writer share one spelling. A new kind has to be
  // added to this list as well as to the table of names, or its records cannot be read.
  bool read_result(std::string_view text) {
    for (const OutcomeKind kind : {OutcomeKind::Adopted, OutcomeKind::Rejected,
                                   OutcomeKind::Unsupported, OutcomeKind::Failed}) {
      if (text == outcome_name(kind)) {
        outcome_.result = kind;
        return true;
      }
    }
    return false;
  }

  // Runs when the outcome's object closes. A member the result does not use is dropped: an adopted
  // outcome given with a reason ends with an empty one, just as Outcome::adopted builds it, so
  // equality stays meaningful.
  bool finish_outcome() {
    if (!outcome_.result) return false;
    const OutcomeKind kind = *outcome_.result;
    Outcome outcome{kind, 0, {}};
    if (kind == OutcomeKind::Adopted || kind == OutcomeKind::Rejected) {
      if (!outcome_.size) return false;
      outcome.size = *outcome_.size;
    } else {
      if (!outcome_.reason) return false;
      outcome.reason = std::move(*outcome_.reason);
    }
    *outcome_slot_ = std::move(outcome);
    return true;
  }

  Record record_;
  PartialOutcome outcome_;
  std::optional<Outcome>* outcome_slot_ = nullptr;  // the record's, of the outcome being read
  In in_ = In::Nothing;
  Member pending_ = Member::Skip;
  uint32_t seen_ = 0;
  int skipping_ = 0;  // the depth inside a skipped member's value
};

}  // namespace

// The names stand in the order of the enumerator values 0 to 3, because the kind is the index.
std::string_view outcome_name(OutcomeKind kind) {
  static constexpr std::array<std::string_view, 4> kNames = {"adopted", "rejected",
                                                             "unsupported", "failed"};
  return kNames[static_cast<size_t>(kind)];
}

namespace {

FileStat file_stat_of(const struct stat& st) {
  FileStat stat;
  stat.size = static_cast<uint64_t>(st.st_size);
  // The system gives a time before the epoch as seconds rounded down plus positive nanoseconds:
  // -1.5 s is tv_sec -2 with tv_nsec 500000000. Taking the seconds alone gives -2 and leaves
  // mtime_nsec at 0.
  if (st.st_mtim.tv_sec >= 0) {
    stat.mtime = st.st_mtim.tv_sec;
    stat.mtime_nsec = static_cast<uint32_t>(st.st_mtim.tv_nsec);
  } else {
    // Rounded up to whole seconds away from the epoch: -1.5 s gives -2.
    stat.mtime = std::max<int64_t>(st.st_mtim.tv_sec, -std::numeric_limits<int64_t>::max());
  }
  stat.inode = static_cast<uint64_t>(st.st_ino);
  stat.device = static_cast<uint64_t>(st.st_dev);
  return stat;
}

}  // namespace

// The file is not opened, so a FIFO cannot block the call; it is simply no regular file.
std::optional<FileStat> read_file_stat(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return file_stat_of(st);
}

// Describes the file that is open, even if its path has since come to name another one. The
// descriptor stays open and belongs to the caller.
std::optional<FileStat> read_descriptor_stat(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return file_stat_of(st);
}

std::chrono::system_clock::time_point to_modified_time(const FileStat& stat) {
  using namespace std::chrono;
  // Clamped to the clock's range, which every file time of the platform lies in.
  constexpr int64_t kLimit = duration_cast<seconds>(system_clock::duration::max()).count() - 1;
  // With a 64-bit nanosecond clock the limit is 9223372035 seconds; the second taken off leaves
  // room for a fraction below one second.
  const int64_t secs = std::clamp<int64_t>(stat.mtime, -kLimit, kLimit);
  const system_clock::time_point epoch{};
  // No nanoseconds are added here, because a time before the epoch carries none.
  if (secs < 0) return epoch - seconds(-secs);
  return epoch + seconds(secs) + duration_cast<system_clock::duration>(nanoseconds(stat.mtime_nsec));
}

std::string encode_record(const Record& record) {
  JsonObjectWriter w;
  w.text.reserve(128);
  write_file_stat_field(w, "source", record.source);
  // Members left out from here on are read back as unset, so decoding the text gives an equal
  // record.
  if (record.webp) write_outcome_field(w, "webp", record.webp);
  if (record.avif) write_outcome_field(w, "avif", record.avif);
  write_i64_field(w, "converted_at", record.converted_at);
  if (!record.notes.empty()) write_json_str_list_field(w, "notes", record.notes);
  if (record.digest) write_json_text_entry(w, "digest", record.digest);
  return std::move(w).finish();
}

std::optional<Record> decode_record(std::string_view bytes) {
  // A thrown std::exception, such as a failed allocation, also ends as no record, so callers have
  // a single kind of failure to handle.
  try {
    RecordReader reader;
    // The parser reads to the end of the text, so characters after the closing brace make it fail
    // too.
    if (!Json::sax_parse(bytes, &reader) || !reader.done()) return std::nullopt;
    return reader.take();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace tess
