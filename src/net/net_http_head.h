// HTTP/1.1 request and response heads read in place: the bytes stay the caller's and every
// field is a slice into them, so reading a head allocates and copies nothing, and the caller
// gives the room for the headers, so their count is bounded before a byte arrives.
//
//   head          = start-line CRLF *( header-line CRLF ) CRLF
//   request-line  = method SP target SP version            (split at the first two spaces)
//   status-line   = ( "HTTP/1.0" / "HTTP/1.1" ) SP 3DIGIT [ SP reason ]
//   header-line   = name ":" OWS value OWS                 (OWS: spaces and tabs)
//
// The readers of the tree are not equally strict, and each keeps its own rule through
// ov_net_http_rules: whether a LF alone ends a line, whether a malformed line is passed over
// (lookups that take what they can) or refused, whether a space may stand before the colon,
// what a value may hold and how long a name and a value may be, whether a name may come twice.
// What a fault costs (a status, a message, a silent close) is the reader's: the functions only
// say which fault it was and on which line, and they stop at the first one, so that a reader
// that checks the headers' meanings in order (a bad length before a later malformed line) does
// so over the headers before the fault.
#pragma once

#include <cstddef>
#include <cstdint>

// Borrowed bytes of the caller's head; not NUL-terminated.
struct ov_net_http_text {
    const char *bytes;
    size_t length;
};

struct ov_net_http_header {
    ov_net_http_text name;   // as sent (case kept); without the spaces a rule drops
    ov_net_http_text value;  // without the spaces and tabs around it
};

enum ov_net_http_fault {
    OV_NET_HTTP_OK,
    OV_NET_HTTP_END,         // the empty line (or, for lookups, the end of the bytes) was reached
    OV_NET_HTTP_LINE_END,    // a CR without its LF, a LF alone (unless allowed), no line end
    OV_NET_HTTP_NUL,         // a NUL byte in the line
    OV_NET_HTTP_FOLDED,      // an empty line or one that starts with SP or HT (obsolete folding)
    OV_NET_HTTP_NO_COLON,    // no colon, or nothing before it
    OV_NET_HTTP_NAME,        // a name byte outside the token characters, or a name too long
    OV_NET_HTTP_VALUE,       // a value or reason byte the rules refuse, or a value too long
    OV_NET_HTTP_DUPLICATE,   // a name that came before (compared without case)
    OV_NET_HTTP_TOO_MANY,    // one well-formed header more than the room given
    OV_NET_HTTP_START_LINE,  // the request or status line is not of its shape
};

struct ov_net_http_rules {
    // A line ends at its first CR or LF, and a CR must be followed by its LF (a CR alone is no
    // line end and no byte of a line), unless `cr_in_line` says otherwise. With this a LF alone
    // ends a line too, and so does the end of the bytes; otherwise every line ends in CR LF.
    bool lf_alone;
    // Lookups that take what they can: a line without a colon is passed over, names and values
    // are not checked and the name is the bytes before the colon as they stand.
    bool lenient;
    bool refuse_nul;          // a NUL anywhere in a header line is a fault of its own
    bool space_before_colon;  // SP and HT between a name and its colon are dropped
    bool refuse_controls;     // a value may hold no control byte but HT, and no DEL
    bool refuse_duplicates;
    size_t max_name;          // bytes; 0 for no bound
    size_t max_value;         // bytes after trimming; 0 for no bound
    // With `lf_alone`: a line ends at its first LF alone, a CR just before that LF is not part
    // of it, and a CR anywhere else is a byte of the line (of a value, say). For a reader whose
    // head is only looked up, never passed on, so that no other reader splits it differently.
    bool cr_in_line = false;
};

struct ov_net_http_request_line {
    ov_net_http_text method;   // up to the first space, or the whole line without one
    ov_net_http_text target;   // bytes == nullptr when the line has no space
    ov_net_http_text version;  // the rest after the second space; bytes == nullptr without one
};

struct ov_net_http_status_line {
    ov_net_http_text version;  // "HTTP/1.0" or "HTTP/1.1"
    uint32_t status;           // the three digits, 0 to 999: the range is the reader's policy
    ov_net_http_text reason;   // without trailing spaces and tabs
};

// Where ov_net_http_header_next reads: the next line starts at `at`, the bytes end at `end`.
struct ov_net_http_cursor {
    const char *at;
    const char *end;
};

struct ov_net_http_request_head {
    ov_net_http_text start_line;
    ov_net_http_request_line line;
    ov_net_http_header *headers;  // the caller's room, `capacity` entries
    size_t capacity;
    size_t count;                 // headers read before the end or the fault
    size_t size;                  // through the empty line; at a fault, where the bad line starts
};

struct ov_net_http_response_head {
    ov_net_http_text start_line;
    ov_net_http_status_line line;
    ov_net_http_header *headers;
    size_t capacity;
    size_t count;
    size_t size;
};

// Splits a request line at its first two spaces. OV_NET_HTTP_START_LINE when it has fewer;
// `out` then holds what was found. What a method, target and version may be is the reader's.
ov_net_http_fault ov_net_http_request_line_parse(const char *line, size_t length,
                                                 ov_net_http_request_line *out);

// Reads a status line. OV_NET_HTTP_START_LINE for a line not of its shape; OV_NET_HTTP_VALUE
// for a control byte other than HT in the reason (`out` is filled all the same).
ov_net_http_fault ov_net_http_status_line_parse(const char *line, size_t length,
                                                ov_net_http_status_line *out);

// Reads one header line without its line end.
ov_net_http_fault ov_net_http_header_line_parse(const char *line, size_t length,
                                                const ov_net_http_rules *rules,
                                                ov_net_http_header *out);

// Reads the next header line and moves past it. OV_NET_HTTP_END at the empty line (the cursor
// then stands after it, where a body would start) or when no bytes are left.
ov_net_http_fault ov_net_http_header_next(ov_net_http_cursor *cursor,
                                          const ov_net_http_rules *rules,
                                          ov_net_http_header *out);

// The first header named `name` (compared without case) from the cursor to the empty line;
// false when there is none or a line before it is refused by the rules.
bool ov_net_http_header_find(ov_net_http_cursor cursor, const ov_net_http_rules *rules,
                             const char *name, ov_net_http_text *value);

// Reads a whole head from bytes[0, length): the start line, then the header lines into
// head->headers (head->capacity set by the caller) up to the empty line. OV_NET_HTTP_LINE_END
// when the bytes end before it.
ov_net_http_fault ov_net_http_request_head_parse(const char *bytes, size_t length,
                                                 const ov_net_http_rules *rules,
                                                 ov_net_http_request_head *head);
ov_net_http_fault ov_net_http_response_head_parse(const char *bytes, size_t length,
                                                  const ov_net_http_rules *rules,
                                                  ov_net_http_response_head *head);

// Whether two texts are equal without regard to ASCII case.
bool ov_net_http_text_iequal(ov_net_http_text text, const char *bytes, size_t length);
