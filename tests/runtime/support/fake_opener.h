// Stands in for the desktop's URL opener in tests, so that no test ever starts
// a real browser. While installed, every opener start is recorded; it either
// fails with a chosen error or runs a small shell probe that reports what the
// child inherited (its standard input, one watched descriptor, its blocked
// signals) into a file.
#ifndef ZARNO_TESTS_RUNTIME_FAKE_OPENER_H
#define ZARNO_TESTS_RUNTIME_FAKE_OPENER_H

#include <string>
#include <vector>

struct fake_opener_call {
    std::string path;  // the program the launcher asked for
    std::string url;   // its argv[1]
};

class fake_opener {
public:
    fake_opener();
    ~fake_opener();
    fake_opener(const fake_opener &) = delete;
    fake_opener &operator=(const fake_opener &) = delete;

    // Later starts fail with this error (0: run the probe instead).
    void fail_with(int error);
    // Later starts run the probe, which writes its report to report_path and
    // says whether descriptor `watched` is open in the child.
    void probe(const std::string &report_path, int watched);
    std::vector<fake_opener_call> calls() const;
};

// Waits up to a few seconds for a file to appear; its content, or "" on time-out.
std::string wait_for_report(const std::string &path);

#endif  // ZARNO_TESTS_RUNTIME_FAKE_OPENER_H
