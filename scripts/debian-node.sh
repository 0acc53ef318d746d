# Sourced by the scripts that run Node.js: where Debian's own `nodejs` package is installed,
# its /usr/bin/node (and /usr/bin/npm) come first in PATH, so the interface is built and tested
# with the Node.js a Debian user of the README's commands has, even where another Node.js (a
# newer one from nvm, NodeSource or a CI image) is found first. A `nodejs` package from another
# source (NodeSource's versions carry "nodesource") is not Debian's and changes nothing.
use_debian_node() {
  local status
  status=$(dpkg-query -W -f='${db:Status-Status} ${Version}' nodejs 2>/dev/null || true)
  if [[ $status == "installed "* && $status != *nodesource* && -x /usr/bin/node ]]; then
    if [ "$(command -v node)" != /usr/bin/node ]; then
      PATH=/usr/bin:$PATH
      export PATH
    fi
  fi
}
