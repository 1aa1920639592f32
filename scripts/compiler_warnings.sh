# Sourced by scripts/test.sh: the compiler's warnings located in the project's own files.
#
#   warnings_of_ours BUILD_DIR LOG   prints each warning of a build's log (as the build printed it,
#                                    relative to BUILD_DIR) that is located in a file of the
#                                    checkout outside its virtual environments, its path made
#                                    relative to the checkout
#
# A warning located in a system header (a library template inlined into our code, say) rests on
# code we do not control and does not count.
warnings_of_ours() {
  local root line file
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  { sed 's/\x1b\[[0-9;]*[mK]//g' "$2" | grep -E '^[^ :]+:[0-9]+:[0-9]+: warning: ' || true; } |
    while IFS= read -r line; do
      file="${line%%:*}"
      [[ "$file" == /* ]] || file="$1/$file"
      file="$(realpath -m "$file")"
      case "$file" in
        "$root"/build/venvs/* | "$root"/.venv/*) ;;
        "$root"/*) printf '%s:%s\n' "${file#"$root"/}" "${line#*:}" ;;
      esac
    done
}
