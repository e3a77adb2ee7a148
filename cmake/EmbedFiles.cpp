// The build's tool that turns library files into a C++ source of constants
// (see BuiltinLibrary.cmake, which runs it).
//
//	embedfiles OUTPUT MANIFEST
//
// MANIFEST lists what OUTPUT defines, one entry a line, fields separated by
// tabs:
//	script GROUP NAME PATH	a script the start-up evaluates: an entry of
//				builtinScripts (installer/BuiltinScripts.h),
//				its text as a string constant, with every
//				comment line left empty
//	text GROUP NAME PATH	the same, the text kept as it is
//	startup NAME		an entry of builtinTkStartupScripts
//	packed GROUP NAME PATH	a file served on demand: an entry of
//				packedFiles (installer/PackedFiles.h), its
//				content compressed with zlib
// A source defines the tables of the kinds its manifest names, each in the
// order of its lines.  Exits with status 1 and a message on standard error
// when a file cannot be read or the output cannot be written.

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <zlib.h>

namespace {

[[noreturn]] void fail(const std::string &message) {
    std::fprintf(stderr, "embedfiles: %s\n", message.c_str());
    std::exit(1);
}

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        fail("cannot read " + path);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::vector<std::string> split(const std::string &line, char separator) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = line.find(separator, start);
        fields.push_back(line.substr(start, end - start));
        if (end == std::string::npos)
            return fields;
        start = end + 1;
    }
}

// Whether a line of a script, from its first character that is not blank
// on, may be emptied as a comment.  Tcl takes a "#" where a command begins
// as a comment, and the library scripts put one there only to comment; but
// it still counts the braces of a comment inside a braced body, so a line
// whose braces do not pair up stays, and so does a line that goes on in the
// next (a final backslash), which is then part of the comment.  A colour
// ("#d9d9d9") at the start of a line is a list element, not a comment.
bool isEmptiableComment(const std::string &line) {
    std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] != '#')
        return false;
    if (first + 1 < line.size() && std::isxdigit(static_cast<unsigned char>(line[first + 1])))
        return false;
    int depth = 0;
    for (char c : line) {
        if (c == '{')
            ++depth;
        else if (c == '}')
            --depth;
    }
    return depth == 0 && line.back() != '\\';
}

// The script with its comment lines emptied.  The lines stay, so that the
// line numbers of an error's stack trace are those of the library file.
std::string withoutComments(const std::string &script) {
    std::string result;
    result.reserve(script.size());
    bool previousContinues = false;
    for (const std::string &line : split(script, '\n')) {
        bool empty = !previousContinues && isEmptiableComment(line);
        if (!empty)
            result += line;
        result += '\n';
        previousContinues = !line.empty() && line.back() == '\\';
    }
    result.pop_back();  // the split adds a last line after the last newline
    return result;
}

// A C++ string literal of any bytes, in lines of about a hundred columns.
std::string literal(const std::string &bytes) {
    std::string out = "\"";
    std::size_t column = 0;
    for (unsigned char c : bytes) {
        if (column >= 96) {
            out += "\"\n    \"";
            column = 0;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            column += 2;
        } else if (c >= 0x20 && c < 0x7f && c != '?') {
            out += static_cast<char>(c);
            column += 1;
        } else {
            // Always three octal digits, so that a digit after it cannot
            // become part of the escape.
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\%03o", c);
            out += escape;
            column += 4;
        }
    }
    return out + "\"";
}

std::string compressed(const std::string &content, const std::string &path) {
    uLongf size = compressBound(content.size());
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef *>(&out[0]), &size,
                  reinterpret_cast<const Bytef *>(content.data()), content.size(),
                  Z_BEST_COMPRESSION) != Z_OK)
        fail("cannot compress " + path);
    out.resize(size);
    return out;
}

struct Output {
    std::string constants;
    std::string scripts;
    std::string startup;
    std::string packed;
    int count = 0;
};

void addScript(Output &output, const std::vector<std::string> &fields, bool strip) {
    std::string content = readFile(fields[3]);
    if (strip)
        content = withoutComments(content);
    std::string name = "text" + std::to_string(output.count++);
    output.constants += "const char " + name + "[] =\n    " + literal(content) + ";\n";
    // The size is the compiler's, so that nothing reads a text to measure it.
    output.scripts += "    {\"" + fields[1] + "\", \"" + fields[2] + "\", " + name +
                      ", sizeof " + name + " - 1},\n";
}

void addPacked(Output &output, const std::vector<std::string> &fields) {
    std::string content = readFile(fields[3]);
    std::string data = compressed(content, fields[3]);
    std::string name = "packed" + std::to_string(output.count++);
    output.constants += "const char " + name + "[] =\n    " + literal(data) + ";\n";
    output.packed += "    {\"" + fields[1] + "\", \"" + fields[2] + "\", " + name +
                     ", sizeof " + name + " - 1, " + std::to_string(content.size()) +
                     "},\n";
}

} // namespace

int main(int argc, char *argv[]) {
    if (argc != 3)
        fail("usage: embedfiles OUTPUT MANIFEST");
    Output output;
    bool scripts = false, startup = false, packed = false;
    for (const std::string &line : split(readFile(argv[2]), '\n')) {
        if (line.empty())
            continue;
        std::vector<std::string> fields = split(line, '\t');
        const std::string &kind = fields[0];
        if ((kind == "script" || kind == "text") && fields.size() == 4) {
            addScript(output, fields, kind == "script");
            scripts = true;
        } else if (kind == "startup" && fields.size() == 2) {
            output.startup += "    \"" + fields[1] + "\",\n";
            startup = true;
        } else if (kind == "packed" && fields.size() == 4) {
            addPacked(output, fields);
            packed = true;
        } else {
            fail(std::string(argv[2]) + ": bad line: " + line);
        }
    }

    std::string source =
        "// Generated at build time from the Tcl and Tk libraries and the\n"
        "// installer's scripts; edit those, not this file.\n\n";
    if (scripts || startup)
        source += "#include \"installer/BuiltinScripts.h\"\n";
    if (packed)
        source += "#include \"installer/PackedFiles.h\"\n";
    source += "\nnamespace {\n\n" + output.constants + "\n} // namespace\n";
    if (scripts)
        source += "\nconst BuiltinScript builtinScripts[] = {\n" + output.scripts +
                  "    {nullptr, nullptr, nullptr, 0}\n};\n";
    if (startup)
        source += "\nconst char *const builtinTkStartupScripts[] = {\n" + output.startup +
                  "    nullptr\n};\n";
    if (packed)
        source += "\nconst PackedFile packedFiles[] = {\n" + output.packed +
                  "    {nullptr, nullptr, nullptr, 0, 0}\n};\n";

    std::string temporary = std::string(argv[1]) + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary);
        out << source;
        if (!out.flush())
            fail("cannot write " + temporary);
    }
    if (std::rename(temporary.c_str(), argv[1]) != 0)
        fail(std::string("cannot rename ") + temporary + " to " + argv[1]);
    return 0;
}
