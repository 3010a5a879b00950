#!/bin/sh
# Makes (or checks) tests/data/wire/messages.txt: the C++ writers make random
# native control messages (wire_fixture_gen), the Python model reads them,
# writes them back and adds messages of its own and cut copies, with its
# reading of each as a dump that the C++ test then holds its own against.
#   make_wire_fixture.sh <wire_fixture_gen> [python3]           rewrite the fixture
#   make_wire_fixture.sh --check <wire_fixture_gen> [python3]   check fresh messages and the fixture
set -e
here=$(cd "$(dirname "$0")" && pwd)
fixture="$here/../data/wire/messages.txt"
if [ "$1" = "--check" ]; then
  gen=$2; py=${3:-python3}
  seed=$(date +%s)
  echo "wire model: seed $seed"
  "$gen" 8 "$seed" | "$py" "$here/wire_model.py" verify "$seed"
  "$py" "$here/wire_model.py" check "$fixture"
else
  gen=$1; py=${2:-python3}
  "$gen" 2 20261214 | "$py" "$here/wire_model.py" make 20261214 > "$fixture.new"
  mv "$fixture.new" "$fixture"
fi
