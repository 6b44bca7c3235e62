# Reading the compiler's own dependency rules, as -M, -MM and -MD write them:
# "target: source header header ...", continued over lines ending in a
# backslash. The first dependency is the file that was compiled, the rest every
# header it reached, however the include was spelt.
#
# A script using these functions feeds each input line to add_line(); it calls
# found(source, dep) (its own function) for every dependency of every rule, with
# both paths made plain by normalize().

# Joins continued lines; hands each whole rule to take_rule().
function add_line(line) {
    if (sub(/\\$/, "", line)) { pending = pending line " "; return }
    take_rule(pending line)
    pending = ""
}

# Call at the end of the input, for a last rule without a final newline.
function end_lines() {
    if (pending != "") take_rule(pending)
    pending = ""
}

function take_rule(rule,    at, n, words, i, source, dep) {
    # The target ends at the first colon followed by a blank (or the end):
    # a Windows drive letter ("C:/...") has none.
    at = match(rule, /:([ \t]|$)/)
    if (at == 0) return
    rule = substr(rule, at + 1)
    # An escaped blank belongs to its path.
    gsub(/\\ /, "\001", rule)
    n = split(rule, words, /[ \t]+/)
    source = ""
    for (i = 1; i <= n; ++i) {
        if (words[i] == "") continue
        gsub(/\001/, " ", words[i])
        dep = normalize(words[i])
        if (source == "") { source = dep; ++rules_read; continue }
        found(source, dep)
    }
}

# The path with "." and empty parts dropped and each ".." taking back the part
# before it, as the compiler resolved it ("platform/../quill/x.h" is quill/x.h).
function normalize(path,    absolute, n, parts, i, k, kept, out) {
    absolute = substr(path, 1, 1) == "/"
    n = split(path, parts, "/")
    k = 0
    for (i = 1; i <= n; ++i) {
        if (parts[i] == "" || parts[i] == ".") continue
        if (parts[i] == ".." && k > 0 && kept[k] != "..") { --k; continue }
        if (parts[i] == ".." && absolute) continue
        kept[++k] = parts[i]
    }
    out = ""
    for (i = 1; i <= k; ++i) out = out (i > 1 ? "/" : "") kept[i]
    return (absolute ? "/" : "") out
}

# The path of a dependency under the source folder `src` (absolute, normalized),
# or "" for one outside it (the compiler's and the libraries' headers). A
# relative path is a header the compiler could not find (-MG), named as written
# from src/.
function under(path, src) {
    if (substr(path, 1, 1) != "/") return path
    if (index(path, src "/") == 1) return substr(path, length(src) + 2)
    return ""
}

# The top folder (or file) of a path under src/: its layer's name.
function top(path) { sub(/\/.*/, "", path); return path }
