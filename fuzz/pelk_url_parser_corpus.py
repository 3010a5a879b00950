#!/usr/bin/env python3
"""Writes the seed corpus of pelk_url_parser_fuzzer: one file per URL, its
first byte the channel capacity minus one, the rest the text after pelk://."""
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

here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, "corpus", "pelk_url_parser_fuzzer")
os.makedirs(out, exist_ok=True)
for i, url in enumerate(URLS):
    with open(os.path.join(out, "url_%02d" % i), "wb") as f:
        f.write(bytes([19 if i % 3 else 1]) + url.encode())
