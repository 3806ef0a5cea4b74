/*
 * Checks how JSON arguments become C++ values, and the exact text given when they are refused. The
 * first tests call the ArgType readers directly, mostly through a table whose rows pass through
 * read_as, which writes the value back as JSON for comparison. The last test runs a whole command
 * built around probe, which stores what it receives in the global `seen`. run_probe clears that
 * record before each run, so a test can tell whether the work ran and with which values.
 */
#include "bridge/arguments.hpp"

#include <gtest/gtest.h>

#include "bridge/command.hpp"
#include "bridge/download_var.hpp"

namespace {

using namespace tessarel::bridge;
using nlohmann::json;

// Reads `input` as the named argument type and writes what was read back as JSON.
std::expected<json, std::string> read_as(std::string_view type, const json& input) {
    // Generic because each reader returns its own result type. An error passes through unchanged;
    // a value goes to the converter that the caller supplies.
    auto as_json = [](auto read, auto to_json) -> std::expected<json, std::string> {
        if (!read) return std::unexpected(read.error());
        return to_json(*read);
    };
    // For types that the JSON library converts by itself; the structs below need their own
    // converters.
    auto same = [](const auto& value) { return json(value); };
    if (type == "unsigned byte") return as_json(ArgType<std::uint8_t>::read(input), same);
    if (type == "text") return as_json(ArgType<std::string>::read(input), same);
    if (type == "bool") return as_json(ArgType<bool>::read(input), same);
    if (type == "list of texts") return as_json(ArgType<std::vector<std::string>>::read(input), same);
    if (type == "file pair")
        return as_json(ArgType<FilePair>::read(input), [](const FilePair& p) { return json::array({p.path, p.size}); });
    if (type == "list of DownloadVar")
        return as_json(ArgType<std::vector<DownloadVar>>::read(input), [](const std::vector<DownloadVar>& vars) {
            // Writes every variable in its positional form, so input given as an object and input
            // given as an array are compared in the same shape.
            json list = json::array();
            for (const auto& v : vars) list.push_back(json::array({v.folder, v.name, v.typ, v.archived, v.size}));
            return list;
        });
    // ADD_FAILURE records the failure but does not leave the function, so a result must still be
    // returned.
    ADD_FAILURE() << "no such type " << type;
    return std::unexpected("");
}

// A row with a null `read` must give a reason, because the error text is compared with it. For
// rows that are accepted the reason stays null and is not looked at.
struct Case {
    const char* type;
    const char* input;  // JSON text
    const char* read;   // JSON text of what was read; null: rejected
    const char* reason = nullptr;
};

// The rows sit on the edges of each type: 255 and 256 for a byte, 4294967295 and 4294967296 for
// u32. 1.0 is refused although it is whole, because it is stored as floating point.
// 18446744073709551615 is the largest u64; one more no longer fits an integer, so the parser
// stores a floating-point number and the message names that. An unknown key in an object is
// ignored, while an extra array element is an error, worded differently from a missing one.
const Case cases[] = {
    {"unsigned byte", "0", "0"},
    {"unsigned byte", "255", "255"},
    {"unsigned byte", "256", nullptr, "invalid value: integer `256`, expected u8"},
    {"unsigned byte", "-1", nullptr, "invalid value: integer `-1`, expected u8"},
    {"unsigned byte", "1.5", nullptr, "invalid type: floating point `1.5`, expected u8"},
    {"unsigned byte", "1.0", nullptr, "invalid type: floating point `1.0`, expected u8"},
    {"unsigned byte", "\"1\"", nullptr, "invalid type: string \"1\", expected u8"},
    {"unsigned byte", "null", nullptr, "invalid type: null, expected u8"},
    {"unsigned byte", "true", nullptr, "invalid type: boolean `true`, expected u8"},

    {"text", "\"/My Documents/a.tns\"", "\"/My Documents/a.tns\""},
    {"text", "\"\"", "\"\""},
    {"text", "5", nullptr, "invalid type: integer `5`, expected a string"},
    {"text", "null", nullptr, "invalid type: null, expected a string"},
    {"text", "[\"a\"]", nullptr, "invalid type: sequence, expected a string"},

    {"bool", "true", "true"},
    {"bool", "false", "false"},
    {"bool", "0", nullptr, "invalid type: integer `0`, expected a boolean"},
    {"bool", "1", nullptr, "invalid type: integer `1`, expected a boolean"},
    {"bool", "\"true\"", nullptr, "invalid type: string \"true\", expected a boolean"},
    {"bool", "null", nullptr, "invalid type: null, expected a boolean"},

    {"list of texts", "[]", "[]"},
    {"list of texts", "[\"/a\",\"/b\"]", "[\"/a\",\"/b\"]"},
    {"list of texts", "\"/a\"", nullptr, "invalid type: string \"/a\", expected a sequence"},
    {"list of texts", "[\"/a\",1]", nullptr, "invalid type: integer `1`, expected a string"},
    {"list of texts", "{}", nullptr, "invalid type: map, expected a sequence"},

    {"file pair", "[\"/a.tns\",1024]", "[\"/a.tns\",1024]"},
    {"file pair", "[\"/a.tns\",0]", "[\"/a.tns\",0]"},
    {"file pair", "[\"/a.tns\",18446744073709551615]", "[\"/a.tns\",18446744073709551615]"},
    {"file pair", "[\"/a.tns\"]", nullptr, "invalid length 1, expected a tuple of size 2"},
    {"file pair", "[\"/a.tns\",1,2]", nullptr, "invalid length 3, expected a tuple of size 2"},
    {"file pair", "[\"/a.tns\",1.5]", nullptr, "invalid type: floating point `1.5`, expected u64"},
    {"file pair", "[\"/a.tns\",-1]", nullptr, "invalid value: integer `-1`, expected u64"},
    {"file pair", "[\"/a.tns\",18446744073709551616]", nullptr,
     "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
    {"file pair", "[1024,\"/a.tns\"]", nullptr, "invalid type: integer `1024`, expected a string"},
    {"file pair", "\"/a.tns\"", nullptr, "invalid type: string \"/a.tns\", expected a tuple of size 2"},

    {"list of DownloadVar", "[]", "[]"},
    {"list of DownloadVar",
     R"([{"folder":"main","name":"x","typ":0,"archived":false,"size":12,"extra":1},["main","y",6,true,4294967295]])",
     R"([["main","x",0,false,12],["main","y",6,true,4294967295]])"},
    {"list of DownloadVar", R"([{"folder":"main","typ":0,"archived":false}])", nullptr, "missing field `name`"},
    {"list of DownloadVar", R"([["main","x",0,false]])", nullptr,
     "invalid length 4, expected struct DownloadVar with 5 elements"},
    {"list of DownloadVar", R"([["main","x",0,false,1,2]])", nullptr,
     "invalid length 6, expected fewer elements in array"},
    {"list of DownloadVar", R"([["main","x",256,false,1]])", nullptr, "invalid value: integer `256`, expected u8"},
    {"list of DownloadVar", R"([["main","x",0,1,1]])", nullptr, "invalid type: integer `1`, expected a boolean"},
    {"list of DownloadVar", R"([["main","x",0,false,4294967296]])", nullptr,
     "invalid value: integer `4294967296`, expected u32"},
    {"list of DownloadVar", R"(["main"])", nullptr, "invalid type: string \"main\", expected struct DownloadVar"},
    {"list of DownloadVar", R"({"folder":"main"})", nullptr, "invalid type: map, expected a sequence"},
};

// Expected values are parsed before comparing, so spacing and key order in the table do not
// matter, whereas error texts must match to the letter.
TEST(ArgumentTypes, AcceptWhatTheirTypeAllowsAndSayWhyNot) {
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.input);
        auto read = read_as(c.type, json::parse(c.input));
        if (c.read != nullptr) {
            // An ASSERT, because the next line dereferences the result, which is not allowed when
            // it holds an error. It also ends the test, so later rows do not run after such a
            // failure.
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(*read, json::parse(c.read));
        } else {
            // The dump is evaluated only when the assertion fails, which is exactly when there is
            // a value to print.
            ASSERT_FALSE(read) << read->dump();
            EXPECT_EQ(read.error(), c.reason);
        }
    }
}

TEST(ArgumentTypes, NumbersAreReadByValueWhateverTheirStorage) {
    // Parsed text stores 5 unsigned; JSON built in code stores it signed.
    EXPECT_EQ(ArgType<std::uint8_t>::read(json(std::int64_t{5})), std::uint8_t{5});
    EXPECT_EQ(ArgType<std::uint8_t>::read(json(std::uint64_t{5})), std::uint8_t{5});
    // A plain cast to a byte would turn -5 into 251 and, on the next line, 256 into 0. Both have
    // to be refused instead of wrapped.
    EXPECT_FALSE(ArgType<std::uint8_t>::read(json(std::int64_t{-5})));
    EXPECT_FALSE(ArgType<std::uint8_t>::read(json(std::int64_t{256})));
}

// A command with a key of every kind, recording what it was given.
struct Seen {
    // Tells "never ran" from "ran with zeros": bus 0 is a valid argument, so the other fields
    // cannot show it.
    int calls = 0;
    std::uint8_t bus = 0, address = 0;
    std::string path;
    bool archive = false;
};
// Global because probe is a plain function named as a template argument and has no object to write
// to.
Seen seen;

// The window parameter has no key of its own: run_probe names four keys for the four parameters
// before it.
std::expected<void, std::string> probe(std::uint8_t bus, std::uint8_t address, std::string path, bool archive,
                                       tessarel::events::WindowHandle) {
    seen = {seen.calls + 1, bus, address, std::move(path), archive};
    return {};
}

// Clearing first means that `calls` is 0 or 1 after each run. The keys pair with probe's
// parameters by position, so their order here must follow its signature. probe ignores its window,
// so a null one is enough.
Outcome run_probe(const json& args) {
    seen = {};
    return task<&probe>("probe", "busNumber", "address", "path", "archive").run(args, nullptr);
}

// Several rows hold more than one fault, and the message shows which was met first: with address
// "2" and path 7, only the address is reported. A null or an array as the whole argument has no
// keys, so it fails like an object that lacks busNumber.
TEST(ReadingArguments, KeysAreReadInOrderAndTheFirstFailureEndsIt) {
    struct Row {
        const char* args;
        const char* rejection;  // null: the work ran
    };
    for (const Row& row : {
             Row{R"({"busNumber":0,"address":255,"path":"/a","archive":true})", nullptr},
             // Keys the command does not read are ignored.
             Row{R"({"busNumber":1,"address":2,"path":"/a","archive":false,"osExtension":".tco"})", nullptr},
             Row{R"({"address":2,"path":"/a","archive":false})",
                 "invalid args for command `probe`: command probe missing required key busNumber"},
             Row{R"({"busNumber":1,"address":2,"archive":false})",
                 "invalid args for command `probe`: command probe missing required key path"},
             // busNumber fails first; the missing path is never looked at.
             Row{R"({"busNumber":256,"address":2})",
                 "invalid args for command `probe`: invalid value: integer `256`, expected u8"},
             Row{R"({"busNumber":1,"address":"2","path":7})",
                 "invalid args for command `probe`: invalid type: string \"2\", expected u8"},
             Row{R"({"busNumber":1,"address":2,"path":"/a","archive":1})",
                 "invalid args for command `probe`: invalid type: integer `1`, expected a boolean"},
             Row{"null", "invalid args for command `probe`: command probe missing required key busNumber"},
             Row{"[1,2]", "invalid args for command `probe`: command probe missing required key busNumber"},
         }) {
        SCOPED_TRACE(row.args);
        auto outcome = run_probe(json::parse(row.args));
        if (row.rejection == nullptr) {
            ASSERT_TRUE(outcome) << outcome.error();
            // The work returns nothing, and its success is answered as JSON null.
            EXPECT_EQ(*outcome, nullptr);
            EXPECT_EQ(seen.calls, 1);
        } else {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error(), row.rejection);
            // A count of 0 shows that the arguments are all read before the work starts. In the
            // last object row three arguments are good and only `archive` is bad, yet probe must
            // not be called.
            EXPECT_EQ(seen.calls, 0) << "the work ran after a bad argument";
        }
    }
    (void)run_probe(json::parse(R"({"busNumber":3,"address":9,"path":"/docs","archive":true})"));
    // The loop checks only that probe ran; the values are checked here. Bus and address differ, so
    // passing them in the wrong order would show.
    EXPECT_EQ(seen.bus, 3);
    EXPECT_EQ(seen.address, 9);
    EXPECT_EQ(seen.path, "/docs");
    EXPECT_TRUE(seen.archive);
}

}  // namespace
