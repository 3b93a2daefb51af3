// Streaming speech recognition: the checks, the stream state, the text policy and change reports.
#include "core/stream.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "core/entry.h"
#include "core/ext_check.h"
#include "core/log.h"
#include "core/run.h"
#include "core/struct_layout.h"

namespace transcribe {

namespace {

// One row pairs a family name with the method number that stream_stable_prefix_impl_for_arch
// returns for it. A family without a row gets method 0, so a family whose session reports
// committed counts needs a row here before those counts are used.
struct PolicyDefault {
    const char *arch;
    int method;
};
// apply_stream_text_policy only tests whether the method is 0, so 1 and 2 both lead to
// stable_by_counts.
constexpr PolicyDefault k_defaults[] = {
    {"parakeet", 2},
    {"moonshine_streaming", 1},
};

// UTF-8 bytes of the form 10xxxxxx. The parameter is unsigned because a plain char may be signed,
// and 0x80 would then compare as negative.
bool is_continuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// Compares bytes, not characters, so the result may fall inside a character: "é" (C3 A9) and "è"
// (C3 A8) share one byte. Callers pass it through utf8_floor before they cut text with it.
size_t common_prefix(const std::string &a, const std::string &b) {
    const size_t n = std::min(a.size(), b.size());
    size_t i = 0;
    while (i < n && a[i] == b[i]) ++i;
    return i;
}

// Method 1 and 2: the stable part ends where the family's committed tokens end.
size_t stable_by_counts(const transcribe_session &s) {
    // Committed tokens take precedence; the word and segment counts are looked at only when no
    // token is committed.
    const std::string &full = s.full_text;
    if (s.n_committed_tokens >= 1) {
        // The family's count is capped at the tokens present. The lower bound of 1 still applies
        // when the token list is empty, which is why the loop below checks the list size as well;
        // the joined text is then empty and the result is 0.
        const size_t k = std::max<size_t>(std::min(static_cast<size_t>(s.n_committed_tokens), s.tokens.size()), 1);
        std::string pieces;
        for (size_t i = 0; i < k && i < s.tokens.size(); ++i) pieces += s.tokens[i].text;
        // Token pieces often carry a leading space the text was trimmed of.
        if (!pieces.empty() && pieces[0] == ' ' && (full.empty() || full[0] != ' ')) pieces.erase(0, 1);
        // Equality here also means that the text is at least as long as the pieces, since compare
        // shortens its range to the string.
        if (full.compare(0, pieces.size(), pieces) == 0) return pieces.size();
        // The joined pieces and the text differ, so only what they share counts as stable. Pieces
        // "Hello wor" against the text "Hello, wor" give 5, the end of "Hello".
        return utf8_floor(full, common_prefix(pieces, full));
    }
    // These counts are not mapped to a byte position, so they count only when they cover
    // everything: 5 committed of 5 words makes the whole text stable, 3 of 5 makes none of it
    // stable. A count of 0 beside an empty list is not taken as done.
    const bool words_done = s.n_committed_words > 0 && static_cast<size_t>(s.n_committed_words) >= s.words.size();
    const bool segments_done =
        s.n_committed_segments > 0 && static_cast<size_t>(s.n_committed_segments) >= s.segments.size();
    return (words_done || segments_done) ? full.size() : 0;
}

// Method 0: the stable part is what the last w hypotheses agree on.
size_t stable_by_agreement(transcribe_session &s) {
    const std::string &full = s.full_text;
    // A window of one needs no second opinion: each hypothesis is stable as it arrives, and no
    // history is kept.
    if (s.agreement_window == 1) return full.size();
    // 0 is the caller's way to ask for the default window of 3.
    const size_t w = s.agreement_window == 0 ? 3 : static_cast<size_t>(s.agreement_window);
    // The current text goes in before the trim, so it is one of the w hypotheses compared.
    s.hypothesis_history.push_back(full);
    while (s.hypothesis_history.size() > w) s.hypothesis_history.pop_front();
    // Until the window is full nothing is stable. With the default of 3, the first two hypotheses
    // commit no text.
    if (s.hypothesis_history.size() < w) return 0;
    // The shortest prefix that the oldest hypothesis shares with each of the others is the prefix
    // common to all. For "the cat", "the car" and "the cart" that is 6 bytes, "the ca"; agreement
    // may thus end in the middle of a word.
    size_t e = s.hypothesis_history.front().size();
    for (const std::string &h : s.hypothesis_history) e = std::min(e, common_prefix(s.hypothesis_history.front(), h));
    return std::min(utf8_floor(s.hypothesis_history.front(), e), full.size());
}

} // namespace

// A null or unlisted name falls back to agreement, which needs nothing from the family but its
// text.
int stream_stable_prefix_impl_for_arch(const char *arch_name) {
    if (arch_name == nullptr) return 0;
    for (const auto &d : k_defaults)
        if (std::strcmp(d.arch, arch_name) == 0) return d.method;
    return 0;
}

// A length at or past the end gives the text's size without stepping back. In "aé" (61 C3 A9),
// length 2 points at the continuation byte A9 and becomes 1, while 3 and 10 both become 3.
size_t utf8_floor(const std::string &text, size_t length) {
    size_t e = std::min(length, text.size());
    while (e > 0 && e < text.size() && is_continuation(static_cast<unsigned char>(text[e]))) --e;
    return e;
}

StreamPolicyChange apply_stream_text_policy(transcribe_session &s, bool final) {
    // Both texts are copied first because the change flags come from comparing contents at the
    // end, not from which branch ran.
    const std::string committed_before = s.committed_text;
    const std::string tentative_before = s.tentative_text;
    const std::string &full = s.full_text;

    // Without a result there is nothing tentative to show, but text committed earlier stays.
    if (!s.has_result) {
        s.tentative_text.clear();
    } else if (final) {
        // Finalize commits the whole text under every policy. Both branches leave committed_text
        // equal to the full text; the first only appends the missing tail, the second also covers
        // a family that revised words already committed.
        if (s.commit_policy != 1 && !s.committed_text.empty() && full.compare(0, s.committed_text.size(), s.committed_text) == 0)
            s.committed_text += full.substr(s.committed_text.size());
        else
            s.committed_text = full;
        s.committed_length = static_cast<int64_t>(full.size());
        s.tentative_text.clear();
    } else {
        // With policy 1 this stays 0, so no feed commits anything and the text remains tentative
        // until finalize.
        size_t e = 0;
        if (s.commit_policy != 1) {
            // A session without a model or family yields a null name, which selects agreement.
            const char *arch = s.model != nullptr && s.model->arch != nullptr ? s.model->arch->name : nullptr;
            e = stream_stable_prefix_impl_for_arch(arch) == 0 ? stable_by_agreement(s) : stable_by_counts(s);
        }
        e = utf8_floor(full, e);
        // The length kept from the last call is fitted to the new text, which may be shorter or
        // have a character across that byte. The max keeps a negative length from turning into a
        // huge size_t.
        size_t committed = utf8_floor(full, static_cast<size_t>(std::max<int64_t>(s.committed_length, 0)));
        // Text is appended only when the stable end moved forward and the new text still starts
        // with what was committed. With "Hello" committed and "Hello world" stable to 11, " world"
        // is added; had the family changed it to "Hallo world", nothing would be. A feed thus
        // never shortens or rewrites committed_text.
        if (committed < e && full.compare(0, committed, s.committed_text) == 0) {
            s.committed_text += full.substr(committed, e - committed);
            committed = e;
        }
        s.committed_length = static_cast<int64_t>(committed);
        // The tentative part starts at the committed byte length of the new text, not at the end
        // of committed_text; the two can differ once a family has revised committed words.
        s.tentative_text = full.substr(committed);
    }
    return {s.committed_text != committed_before, s.tentative_text != tentative_before};
}

namespace {

// Gives null for a missing session, model or family, so callers need a single test.
const Arch *stream_arch(const transcribe_session *s) {
    return s != nullptr && s->model != nullptr ? s->model->arch : nullptr;
}

int read_stream_params(const transcribe_stream_params *in, transcribe_stream_params &sp) {
    transcribe_stream_params_init(&sp);
    // A caller with the minimum of 16 bytes ends before commit_policy at offset 16, so both policy
    // fields keep their defaults.
    if (int st = read_input_struct(in, layout::kMinStreamParams, sp)) return st;
    // Only the fields the caller's struct covers were taken; the rest keep their defaults.
    if (sp.commit_policy < 0 || sp.commit_policy > 2) return TRANSCRIBE_ERR_INVALID_ARG;
    // The upper limit also bounds how many full hypotheses stable_by_agreement keeps in the
    // session.
    if (sp.agreement_window < 0 || sp.agreement_window > 32) return TRANSCRIBE_ERR_INVALID_ARG;
    return TRANSCRIBE_OK;
}

// The stream keeps its own copies of every string the caller passed, and the family sees only those.
transcribe_run_params copy_strings(transcribe_session &s, const transcribe_run_params &p) {
    transcribe_run_params q = p;
    // The flag keeps null apart from an empty string, which the stored copy alone could not tell.
    s.stream_has_language = p.language != nullptr;
    s.stream_language = p.language != nullptr ? p.language : "";
    s.stream_has_target_language = p.target_language != nullptr;
    s.stream_target_language = p.target_language != nullptr ? p.target_language : "";
    s.stream_vocabulary.clear();
    s.stream_vocabulary_ptrs.clear();
    for (int i = 0; i < p.n_vocabulary; ++i) s.stream_vocabulary.emplace_back(p.vocabulary[i]);
    // Pointers are collected in a second pass, after the last string is added: a container that
    // grows may move its strings, and c_str() of a short string does not survive a move.
    for (const std::string &t : s.stream_vocabulary) s.stream_vocabulary_ptrs.push_back(t.c_str());
    s.stream_has_prompt = p.prompt != nullptr;
    s.stream_prompt = p.prompt != nullptr ? p.prompt : "";
    // The pointers lead into the session's own strings, so they hold for later feeds too, until
    // the next begin replaces those strings.
    q.language = s.stream_has_language ? s.stream_language.c_str() : nullptr;
    q.target_language = s.stream_has_target_language ? s.stream_target_language.c_str() : nullptr;
    q.vocabulary = s.stream_vocabulary_ptrs.empty() ? nullptr : s.stream_vocabulary_ptrs.data();
    q.n_vocabulary = static_cast<int32_t>(s.stream_vocabulary_ptrs.size());
    q.prompt = s.stream_has_prompt ? s.stream_prompt.c_str() : nullptr;
    q.prefix = nullptr;
    return q;
}

// A failed stream accepts neither feed nor finalize, as both demand STREAM_STREAMING; begin does
// accept it, and so does reset.
void fail_stream(transcribe_session &s, int status) {
    s.stream_state = STREAM_FAILED;
    s.stream_last_status = status;
}

// Calls a family hook; a failing status or a throw (reported under `entry`) fails the stream. A stop
// asked by the abort callback does not: the family keeps the audio and what it had done, and the next
// call goes on from there.
template <typename F> int family_call(transcribe_session &s, const char *entry, F &&hook) {
    const int st = guarded(entry, hook);
    if (st != TRANSCRIBE_OK && st != TRANSCRIBE_ERR_ABORTED) fail_stream(s, st);
    return st;
}

// All checks come before clear_result, and up to there this function itself writes nothing to the
// session, so a refused begin does not discard the previous result.
int stream_begin(transcribe_session *s, const transcribe_run_params *in, const transcribe_stream_params *sin) {
    if (s == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    if (int st = read_input_struct(in, layout::kMinRunParams, p)) return st;
    transcribe_stream_params sp;
    if (int st = read_stream_params(sin, sp)) return st;
    // A running stream has to be finalized or reset first. Idle, finalized and failed sessions may
    // begin again.
    if (s->stream_state == STREAM_STREAMING) return TRANSCRIBE_ERR_INVALID_ARG;
    const transcribe_model *m = s->model;
    const Arch *arch = stream_arch(s);
    // The feed and finalize hooks are demanded now, so that a stream does not start that could not
    // be fed or ended. The reset and validate hooks are optional.
    if (m == nullptr || arch == nullptr || arch->stream_begin == nullptr || arch->stream_feed == nullptr ||
        arch->stream_finalize == nullptr || !m->caps.streaming)
        return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    if (int st = validate_run_params_common(m, p)) return st;
    if (p.task == TRANSCRIBE_TASK_TRANSLATE || p.task == TRANSCRIBE_TASK_INSTRUCT) return TRANSCRIBE_ERR_UNSUPPORTED_TASK;
    if (p.prefix != nullptr && *p.prefix != '\0') {
        log_msg(TRANSCRIBE_LOG_ERROR, "transcribe_stream_begin: a transcript prefix is not accepted for streaming");
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    if (int st = check_ext_kind(m, sp.ext, TRANSCRIBE_EXT_SLOT_STREAM)) return st;
    warn_unsupported_advisory(m, p);
    if (int st = prepare_prompting(m, p)) return st;
    if (arch->stream_validate != nullptr) {
        if (int st = arch->stream_validate(s, &p, &sp)) return st;
    }

    s->clear_result();
    s->aborted = s->truncated = s->repetition = false;
    s->mel_us = s->encode_us = s->decode_us = 0;
    // The state is set before the hook runs, so that a failing hook can turn it into
    // STREAM_FAILED; set afterwards, it would hide the failure.
    s->stream_state = STREAM_STREAMING;
    s->stream_finishing = false;
    s->commit_policy = sp.commit_policy;
    s->agreement_window = sp.agreement_window;
    // The struct itself lives only until this call returns, while the strings it points to belong
    // to the session. A family that needs the parameters later has to copy the fields.
    const transcribe_run_params own = copy_strings(*s, p);
    return family_call(*s, "transcribe_stream_begin", [&] { return arch->stream_begin(s, &own, &sp); });
}

// What publishing compares against: the observable text before the family ran.
struct Observed {
    // The text is held by value because the family hook may rewrite the session's text in place.
    int32_t revision;
    std::string full_text;
    bool has_result;
};

void publish_observable_delta(transcribe_session &s, const Observed &before, StreamPolicyChange policy,
                              transcribe_stream_update &u) {
    // A family may raise the revision itself. From revision 7, a text change without that gives 8
    // here; if the family already went to 8, it stays 8, so one call is not counted twice.
    const bool family_raised = s.stream_revision != before.revision;
    const bool changed = s.has_result != before.has_result || s.full_text != before.full_text || policy.committed ||
                         policy.tentative;
    if (changed || u.changed) {
        if (!family_raised) ++s.stream_revision;
        u.changed = 1;
    } else if (family_raised) {
        // A revision raised by the family is reported as a change even when the text is the same.
        u.changed = 1;
    }
    u.revision = s.stream_revision;
    u.committed_grew = policy.committed ? 1 : 0;
    u.tentative_changed = policy.tentative ? 1 : 0;
}

// Runs feed or finalize around the family hook with the caller's update struct (or none).
template <typename Hook>
int stream_step(transcribe_session *s, transcribe_stream_update *out, bool final, const char *entry, Hook &&hook) {
    transcribe_stream_update u{};
    u.struct_size = out != nullptr ? out->struct_size : 0;
    const Observed before{s->stream_revision, s->full_text, s->has_result};
    // The flag tells whether this call was stopped; an earlier stop the stream went on from is over.
    s->aborted = false;
    // The family writes into a full-size private copy, so a short caller struct is never overrun.
    if (int st = family_call(*s, entry, [&] { return hook(out != nullptr ? &u : nullptr); })) return st;
    if (final) u.final = 1;
    const StreamPolicyChange policy = apply_stream_text_policy(*s, final);
    // Policy 1 commits nothing before finalize, so the family's counts are zeroed to keep the
    // public counters in step with the text. Finalize leaves them as the family set them.
    if (!final && s->commit_policy == 1) s->n_committed_segments = s->n_committed_words = s->n_committed_tokens = 0;
    publish_observable_delta(*s, before, policy, u);
    if (s->commit_policy == 1) u.committed_ms = 0;
    if (out != nullptr) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(out->struct_size, sizeof u));
        // The family had write access to the copy, so the caller's own size is put back before it
        // is copied out.
        u.struct_size = out->struct_size;
        // The two policy flags exist only for callers whose struct reaches them.
        std::memcpy(static_cast<void *>(out), &u, std::min<size_t>(n, offsetof(transcribe_stream_update, committed_grew)));
        // Each flag is one byte, at offsets 40 and 41, so a struct of 41 bytes receives the first
        // and one of 42 receives both.
        if (out->struct_size > 40) out->committed_grew = u.committed_grew;
        if (out->struct_size > 41) out->tentative_changed = u.tentative_changed;
    }
    return TRANSCRIBE_OK;
}

// Feed and finalize call this before any other check, so a call refused for another reason leaves
// no values from an earlier update behind. Passing no update at all is allowed.
int clear_update(transcribe_stream_update *u) {
    if (u == nullptr) return TRANSCRIBE_OK;
    if (u->struct_size < layout::kMinStreamUpdate) return TRANSCRIBE_ERR_STRUCT_SIZE;
    clear_output_struct(u);
    return TRANSCRIBE_OK;
}

int stream_feed(transcribe_session *s, const float *samples, int n, transcribe_stream_update *out) {
    if (int st = clear_update(out)) return st;
    // After a stopped finalize the family may have padded the end of its audio: only finalize goes on.
    if (s == nullptr || samples == nullptr || n <= 0 || s->stream_state != STREAM_STREAMING || s->stream_finishing)
        return TRANSCRIBE_ERR_INVALID_ARG;
    // One NaN or infinity refuses the whole buffer before the family sees a sample, so the stream
    // goes on and the caller can feed again.
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(samples[i])) return TRANSCRIBE_ERR_INVALID_ARG;
    const Arch *arch = stream_arch(s);
    if (arch == nullptr || arch->stream_feed == nullptr) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    return stream_step(s, out, false, "transcribe_stream_feed",
                       [&](transcribe_stream_update *u) { return arch->stream_feed(s, samples, n, u); });
}

int stream_finalize(transcribe_session *s, transcribe_stream_update *out) {
    if (int st = clear_update(out)) return st;
    if (s == nullptr || s->stream_state != STREAM_STREAMING) return TRANSCRIBE_ERR_INVALID_ARG;
    const Arch *arch = stream_arch(s);
    if (arch == nullptr || arch->stream_finalize == nullptr) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    const int st = stream_step(s, out, true, "transcribe_stream_finalize",
                               [&](transcribe_stream_update *u) { return arch->stream_finalize(s, u); });
    // Only success ends the stream. A stopped finalize stays in STREAM_STREAMING with
    // stream_finishing set, so the caller can call finalize again but not feed; other failures
    // have already set STREAM_FAILED.
    if (st == TRANSCRIBE_OK) s->stream_state = STREAM_FINALIZED;
    s->stream_finishing = st == TRANSCRIBE_ERR_ABORTED;
    return st;
}

} // namespace
} // namespace transcribe

using namespace transcribe;

extern "C" {

int transcribe_stream_begin(transcribe_session *session, const transcribe_run_params *params,
                            const transcribe_stream_params *stream_params) {
    // Exceptions must not cross the C interface. The family hooks are guarded inside already; this
    // outer guard covers the checks, string copies and text policy around them.
    return guarded("transcribe_stream_begin", [&] { return stream_begin(session, params, stream_params); });
}

int transcribe_stream_feed(transcribe_session *session, const float *samples, int n, transcribe_stream_update *update) {
    return guarded("transcribe_stream_feed", [&] { return stream_feed(session, samples, n, update); });
}

int transcribe_stream_finalize(transcribe_session *session, transcribe_stream_update *update) {
    return guarded("transcribe_stream_finalize", [&] { return stream_finalize(session, update); });
}

void transcribe_stream_reset(transcribe_session *session) {
    if (session == nullptr) return;
    const Arch *arch = stream_arch(session);
    // The family's failure is reported only after the session is back to idle.
    std::exception_ptr kept;
    // The hook runs first, while the session still holds the stream's results and state.
    if (arch != nullptr && arch->stream_reset != nullptr) {
        try {
            arch->stream_reset(session);
        } catch (...) {
            kept = std::current_exception();
        }
    }
    guarded_teardown("transcribe_stream_reset", [&] {
        session->clear_result();
        session->stream_state = STREAM_IDLE;
        session->stream_finishing = false;
        session->aborted = false;
        // Thrown again only after every field is reset, so the guard can report it without leaving
        // the session half cleared.
        if (kept) std::rethrow_exception(kept);
    });
}

// In this and the getters below, a null session reads as 0.
int transcribe_stream_get_state(const transcribe_session *s) { return s != nullptr ? s->stream_state : 0; }
int transcribe_stream_revision(const transcribe_session *s) { return s != nullptr ? s->stream_revision : 0; }
int transcribe_stream_n_committed_segments(const transcribe_session *s) {
    return s != nullptr ? s->n_committed_segments : 0;
}
int transcribe_stream_n_committed_words(const transcribe_session *s) { return s != nullptr ? s->n_committed_words : 0; }
int transcribe_stream_n_committed_tokens(const transcribe_session *s) {
    return s != nullptr ? s->n_committed_tokens : 0;
}
int transcribe_stream_last_status(const transcribe_session *s) { return s != nullptr ? s->stream_last_status : 0; }

int transcribe_stream_get_text(const transcribe_session *s, transcribe_stream_text *out) {
    if (int st = check_output_struct(out, layout::kMinStreamText)) return st;
    transcribe_stream_text t{};
    // Empty strings rather than null, so a caller can read all three texts whatever the session's
    // state.
    t.text = t.committed = t.tentative = "";
    // Texts are given only while the stream runs; before begin and after finalize, failure or
    // reset they are empty with length 0. The pointers borrow the session's strings and go stale
    // when a later call changes them.
    if (s != nullptr && s->stream_state == STREAM_STREAMING) {
        t.text = s->full_text.c_str();
        t.text_len = s->full_text.size();
        t.committed = s->committed_text.c_str();
        t.committed_len = s->committed_text.size();
        t.tentative = s->tentative_text.c_str();
        t.tentative_len = s->tentative_text.size();
        // The byte offset in the full text where the tentative part starts, held between 0 and the
        // text's size. It can differ from committed_len when the family revised words already
        // committed.
        t.stable_len = std::min<uint64_t>(s->full_text.size(), static_cast<uint64_t>(std::max<int64_t>(s->committed_length, 0)));
    }
    write_output_struct(out, t);
    return TRANSCRIBE_OK;
}

} // extern "C"
