#!/usr/bin/env python3
"""Writes the seed corpora of the stream URL's fuzz targets, one file per URL:
pelk_url_parser_fuzzer's, its first byte the channel capacity minus one, the
rest the text after pelk://; pelk_url_for_log_fuzzer's, the whole URL as a
log line would get it."""
import os

URLS = [
    "host/chan",
    "u:p@host:2088/chan?kbps=3000",
    "a@b@host/c",
    "[::1]:7000/c",
    "[::1]/c",
    "host:/c",
    "host:70000/c",
    "host/chan?kbps=1000&alt=low,500&alt=mid,800",
    "host/chan?kbps=1000&other=1",
    "host/chan?kbps=1000&alt=low",
    "host/chan?kbps",
    "host/my%20chan%2541%",
    "host/a/../b",
    "host/%00",
    "[host]x:5/c?kbps=1&alt=a%2,-3",
]

LOG_URLS = [
    "pelk://host/chan",
    "pelk://u:secret@host:5000/chan?kbps=1000",
    "pelk://u:se/cret@host/chan",
    "pelk://u:se@cret@host/chan",
    "pelk://host/chan@x",
    "PELK://u:secret@host/c",
    "u:secret@host/chan",
    "u:secret@host/c?x=a://b",
    "u:secret@h://host/c",
    "user:secret@example.com://live@x",
    "a@://@",
    "u:secret://x@host/c",
    "pelk://",
    "@",
]


def write(name, contents):
    here = os.path.dirname(os.path.abspath(__file__))
    out = os.path.join(here, "corpus", name)
    os.makedirs(out, exist_ok=True)
    for i, data in enumerate(contents):
        with open(os.path.join(out, "url_%02d" % i), "wb") as f:
            f.write(data)


write("pelk_url_parser_fuzzer", [bytes([19 if i % 3 else 1]) + url.encode() for i, url in enumerate(URLS)])
write("pelk_url_for_log_fuzzer", [url.encode() for url in LOG_URLS])
