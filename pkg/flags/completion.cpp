// Shell completion: the candidates for a word being completed, and the bash
// and zsh scripts that ask the program for them.

#include <string>
#include <vector>

#include "pkg/flags/model.h"

namespace corvid::flags::detail {

namespace {

// A shell function name derived from the program name.
std::string functionName(std::string_view name) {
  // A dash or other byte outside letters, digits and underscore becomes "_", one for each byte, so
  // "my-tool" gives "_my_tool_complete". The leading "_" keeps a name such as "7z" from starting
  // with a digit.
  std::string out = "_";
  for (const char c : name) {
    const bool word =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    out += word ? c : '_';
  }
  return out + "_complete";
}

// The program name quoted for the shell.
std::string shellWord(std::string_view name) {
  // Inside single quotes the shell expands nothing, so the quote itself is the one character that
  // needs care: it closes the string, adds an escaped quote and opens it again. "it's" becomes
  // 'it'\''s'.
  std::string out = "'";
  for (const char c : name) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

std::string Options::CompletionCandidates(const std::vector<std::string>& words) const {
  // The last word is the one being typed. It may be empty, and then every visible option not yet
  // given is a candidate.
  const std::string current = words.empty() ? std::string() : words.back();
  std::vector<const Flag*> given;
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    const std::string& word = words[i];
    // After "--" only plain arguments follow, and the program takes none.
    if (word == "--") return {};
    if (word.starts_with("--")) {
      std::string_view flagName = std::string_view(word).substr(2);
      // Cuts "--name=value" down to "name"; without "=", find gives npos and substr keeps the
      // whole name.
      flagName = flagName.substr(0, flagName.find('='));
      const Flag* flag = FindLong(flagName);
      // Same fallback as the parser: a name declared with "no-" wins, and only then is the prefix
      // taken as a negation, so "--no-x" marks "x" as given.
      if (flag == nullptr && flagName.starts_with("no-")) flag = FindLong(flagName.substr(3));
      if (flag != nullptr) given.push_back(flag);
      continue;
    }
    if (word.size() >= 2 && word[0] == '-') {
      if (const Flag* flag = FindShort(std::string_view(word).substr(1, 1))) given.push_back(flag);
    }
  }

  // The word after an option that takes a value is that value: no candidates.
  if (words.size() >= 2) {
    const std::string& previous = words[words.size() - 2];
    const Flag* flag = nullptr;
    // A word with "=" already carries its value, so the word after it is free to be an option. The
    // short form counts only at two characters for the same reason: "-cVALUE" is complete.
    if (previous.starts_with("--") && previous.find('=') == std::string::npos) {
      flag = FindLong(std::string_view(previous).substr(2));
    } else if (previous.size() == 2 && previous[0] == '-') {
      flag = FindShort(std::string_view(previous).substr(1));
    }
    if (flag != nullptr && !flag->IsBool()) return {};
  }
  if (!current.empty() && current[0] != '-') return {};

  std::string out;
  auto offer = [&](const std::string& candidate) {
    if (candidate.starts_with(current)) out += candidate + "\n";
  };
  for (const Flag* flag : flags) {
    if (flag->hidden) continue;
    bool already = false;
    // The parser rejects a repeated option, so one that stands earlier on the line is not offered
    // again.
    for (const Flag* before : given) already = already || before == flag;
    if (already) continue;
    offer("--" + flag->name);
    // Negated forms stay out of the list until "--no-" has been typed, which keeps a plain "--"
    // from showing each switch twice.
    if (flag->IsBool() && current.starts_with("--no-")) offer("--no-" + flag->name);
  }
  return out;
}

std::string BashCompletionScript(std::string_view name) {
  const std::string function = functionName(name);
  std::string out;
  out += "# bash completion for " + std::string(name) + "\n";
  out += "# Load it with: eval \"$(" + std::string(name) + " --completion-script-bash)\"\n";
  out += function + "() {\n";
  out += "    local cur=\"${COMP_WORDS[COMP_CWORD]}\"\n";
  out += "    local candidates\n";
  // The slice starts after the program name and takes COMP_CWORD words, so the word at the cursor
  // comes last, even when empty, as CompletionCandidates expects. The half-typed line may not
  // parse, but Parse writes generated texts before it reports errors.
  out +=
      "    candidates=$(\"${COMP_WORDS[0]}\" --completion-bash \"${COMP_WORDS[@]:1:COMP_CWORD}\" "
      "2>/dev/null)\n";
  out += "    COMPREPLY=( $(compgen -W \"${candidates}\" -- \"${cur}\") )\n";
  out += "    return 0\n";
  out += "}\n";
  // With "-o default" bash falls back to file names when there are no candidates, which is what an
  // option's value gets.
  out += "complete -F " + function + " -o default " + shellWord(name) + "\n";
  return out;
}

std::string ZshCompletionScript(std::string_view name) {
  const std::string function = functionName(name);
  std::string out;
  out += "#compdef " + std::string(name) + "\n";
  out += "# zsh completion for " + std::string(name) + "\n";
  out += "# Load it with: source <(" + std::string(name) + " --completion-script-zsh)\n";
  out += function + "() {\n";
  out += "    local -a candidates\n";
  // The (f) flag splits the output at newlines, one candidate each, and (@) inside the quotes
  // keeps an empty current word as an argument of its own.
  out +=
      "    candidates=(${(f)\"$(\"${words[1]}\" --completion-bash \"${(@)words[2,CURRENT]}\" "
      "2>/dev/null)\"})\n";
  out += "    if (( ${#candidates} )); then\n";
  out += "        compadd -- \"${candidates[@]}\"\n";
  out += "    else\n";
  out += "        _files\n";
  out += "    fi\n";
  out += "}\n";
  // Autoloaded from fpath, this text is the body of the function, so the first call must also run
  // it; when sourced, it only registers the function with compdef.
  out += "if [[ \"${funcstack[1]}\" == \"" + function + "\" ]]; then\n";
  out += "    " + function + " \"$@\"\n";
  out += "else\n";
  out += "    compdef " + function + " " + shellWord(name) + "\n";
  out += "fi\n";
  return out;
}

}  // namespace corvid::flags::detail
