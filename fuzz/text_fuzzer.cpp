// Fuzzes the text operations and the make command line and command file
// composition with arbitrary bytes, checking the properties callers rely on.
#include "build/command_file.h"
#include "catalogue/catalogue.h"
#include "driver/settings.h"
#include "util/path.h"
#include "util/strings.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Aborts rather than returns, so libFuzzer records the input as a crash; unlike assert, it still
// works under NDEBUG.
void check(bool condition) {
    if (!condition) {
        abort();
    }
}

// Splits the input at NUL bytes into at most `count` texts.
std::vector<std::string> pieces(const uint8_t* data, size_t size, size_t count) {
    std::vector<std::string> texts(count);
    size_t index = 0;
    for (size_t i = 0; i < size; ++i) {
        // Once the last text is reached, a further NUL byte is kept as part of it. The result has
        // `count` texts however short the input is, so callers may index them all.
        if (data[i] == 0 && index + 1 < count) {
            ++index;
        } else {
            texts[index] += static_cast<char>(data[i]);
        }
    }
    return texts;
}

// Turns each "$$" back into "$", so "a$$b" gives "a$b". A "$" without a partner aborts, since make
// would expand it.
std::string undouble_dollars(const std::string& text) {
    std::string result;
    for (size_t i = 0; i < text.size(); ++i) {
        result += text[i];
        if (text[i] == '$') {
            check(i + 1 < text.size() && text[i + 1] == '$');
            ++i;
        }
    }
    return result;
}

void check_text_operations(const std::string& a, const std::string& b) {
    std::vector<std::string> tokens = tokenize(a, b);
    check(!tokens.empty());
    // Only the first token may be empty.
    for (size_t i = 1; i < tokens.size(); ++i) {
        check(!tokens[i].empty());
    }
    check(splice(a, b) == a + "/" + b);
    check(quote(a) == "\"" + a + "\"");
    check(undouble_dollars(make_literal(a)) == a);
    std::string directory = directory_part(a);
    check(a.find('/') == std::string::npos ? directory == "." : a.rfind(directory, 0) == 0);
    std::string extension = filename_extension(a);
    check(extension.find('.') == std::string::npos);
    check(path_is_absolute(a) == (!a.empty() && a[0] == '/'));
    int32_t value = decimal_value(a);
    // Compares numbers, not texts, because `a` need not be the way itoa would write its value.
    check(decimal_value(itoa(value)) == value);
}

void check_make_command(const std::string& program, const std::string& command_file, int32_t jobs,
                        bool quiet_make) {
    std::string line = compose_make_command(program, jobs, quiet_make, command_file);
    std::string expected = program + " -r -j " + itoa(jobs) + " library" +
                           (quiet_make ? " --quiet" : "") + " CMD_FILE=\"" + command_file + "\"";
    check(line == expected);
    std::vector<std::string> arguments = make_arguments(program, jobs, quiet_make, command_file);
    check(arguments.front() == program);
    // The 9 characters skipped are "CMD_FILE=". Unlike the echoed line, this argument has its
    // dollars doubled and no quotes.
    check(undouble_dollars(arguments.back().substr(9)) == command_file);
}

// The command file holds one line per variable: no value may add one.
void check_command_file(const std::vector<std::string>& texts) {
    // Made once per process and reused, so later inputs also meet the file left by the one before.
    static const std::string path = [] {
        char name[] = "/tmp/rtsmith_fuzz_XXXXXX";
        int fd = mkstemp(name);
        check(fd >= 0);
        close(fd);
        return std::string(name);
    }();
    for (const std::string& text : texts) {
        if (text.find('\n') != std::string::npos) {
            return;
        }
    }
    // These settings are global: all four are assigned for each input, so none carries over from
    // the last.
    extra_options = texts[0];
    internal_options = texts[1];
    options = texts[2];
    compiler_bin_dir = texts[3];
    write_command_file(path, "/" + texts[4], "/" + texts[5], "/" + texts[6], "rts4761_ml.lib");
    FILE* stream = fopen(path.c_str(), "r");
    check(stream != nullptr);
    int lines = 0;
    for (int c = fgetc(stream); c != EOF; c = fgetc(stream)) {
        lines += c == '\n' ? 1 : 0;
    }
    fclose(stream);
    // Five host programs, EXTRA_FLAGS, INC, OBJ and LIB make 9 lines; the predicates of this
    // pattern must supply the other 3. The two optional settings add a line each only when not
    // empty.
    check(lines == 12 + (options.empty() ? 0 : 1) + (compiler_bin_dir.empty() ? 0 : 1));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The host programs of the command file come from PATH.
    setenv("PATH", "/usr/bin:/bin", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> texts = pieces(data, size, 7);
    check_text_operations(texts[0], texts[1]);
    // The cast keeps the low 32 bits, so sizes spread over negative and positive counts: 0 gives
    // 0, 1 gives -1640531535. It depends on the size alone, so a failure repeats.
    int32_t jobs = static_cast<int32_t>(size * 2654435761u);
    check_make_command(texts[2], texts[3], jobs, size % 2 == 0);
    // Both lookups must agree on which names are known.
    check(predicate_string(texts[0]).empty() == (find_library(texts[0]) == nullptr));
    check_command_file(texts);
    return 0;
}
