#!/usr/bin/env python3
"""An independent model of the native control-message layouts, written with
struct from the message tables, to hold the C++ codecs against.

Each kind is a list of fields in wire order. parse() reads bytes under the
length rule (a field is taken only when the declared length, the enclosing
block's size and the bytes received cover it whole; the first field that is
not covered stops its level; a block is skipped by its size), encode() writes a
record, dump() prints it as the "name=value" text that the C++ test tool
prints for its own reading.

  wire_model.py make [seed]  < lines "<kind> <hex>"  > fixture
      reads messages that the C++ writers made, checks that the model reads
      and writes them back byte for byte, adds messages of its own and cut
      copies of all, and prints the fixture lines "<kind> R|T <hex> <dump>".
  wire_model.py verify       < lines "<kind> <hex>"
      the same checks on fresh C++ messages, without output.
  wire_model.py check FILE
      re-derives every dump of a fixture with the model.
"""
import random
import struct
import sys

MAGIC = 0xBF4A111E


class Stop(Exception):
    pass


class Reader:
    def __init__(self, data, limit, pos):
        self.data, self.limit, self.pos = data, min(limit, len(data)), pos
        self.ok = pos <= self.limit
        self.block_size = 0

    def covered(self, n):
        return self.ok and self.limit - self.pos >= n

    def take(self, n):
        if not self.covered(n):
            self.ok = False
            return None
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def num(self, fmt):
        size = struct.calcsize('<' + fmt)
        raw = self.take(size)
        return None if raw is None else struct.unpack('<' + fmt, raw)[0]

    def seek(self, to):
        if not self.ok or to > self.limit:
            self.ok = False
        else:
            self.pos = to


# ---- the shared blocks, each as its own reader describes it


def read_fec(data, covered):
    rec = fec_default()
    if covered < 2:
        return 0, rec
    size = data[0]
    r = Reader(data, min(size, covered), 1)
    f = r.num('B')
    if f is not None:
        rec['enabled'], rec['content_aware'] = f & 1, (f >> 1) & 1
    for name in ('overhead', 'block_ms'):
        v = r.num('I')
        if v is not None:
            rec[name] = v
    f = r.num('B')
    if f is not None:
        rec['mode2'], rec['enabled_copy'] = f & 1, (f >> 1) & 1
    v = r.num('B')
    if v is not None:
        rec['type'] = v
    return size, rec


def fec_default(type_letter=ord('T'), content_aware=0):
    return dict(enabled=0, content_aware=content_aware, overhead=0, block_ms=30, mode2=0,
                enabled_copy=0, type=type_letter)


def write_fec(f):
    return struct.pack('<BBIIBB', 12, f['enabled'] | f['content_aware'] << 1, f['overhead'],
                       f['block_ms'], f['mode2'] | f['enabled_copy'] << 1, f['type'])


def dump_fec(f):
    return [(k, f[k]) for k in ('enabled', 'content_aware', 'overhead', 'block_ms', 'mode2',
                                'enabled_copy', 'type')]


def qos_default(max_latency=0):
    return dict(rtx_base=10, max_latency=max_latency, fec_requested=0, second_limit=-1,
                first_limit=-1, fec_block_time=-1)


def read_qos(data, covered, rec):
    if covered < 2:
        return 0
    size = data[0]
    r = Reader(data, min(size, covered), 1)
    v = r.num('i')
    if v is not None and size < 6:
        rec['rtx_base'] = v
    elif size >= 6:
        rec['rtx_base'] = 10
    for name, fmt in (('max_latency', 'i'), ('fec_requested', 'B'), ('second_limit', 'i'),
                      ('first_limit', 'i'), ('fec_block_time', 'i')):
        v = r.num(fmt)
        if v is not None:
            rec[name] = v
    return size


def write_qos(q):
    return struct.pack('<BiiBiii', 22, q['rtx_base'], q['max_latency'], q['fec_requested'],
                       q['second_limit'], q['first_limit'], q['fec_block_time'])


QOS_NAMES = ('rtx_base', 'max_latency', 'fec_requested', 'second_limit', 'first_limit',
             'fec_block_time')
VERSION_NAMES = ('major', 'minor', 'minor_minor', 'build')


def version_default():
    return dict(major=0, minor=0, minor_minor=0, build=0)


def version_current():
    return dict(major=1, minor=11, minor_minor=0, build=30334)


def read_version(data, covered, rec):
    if covered < 7:
        return 0
    size = data[0]
    rec['major'] = data[1]
    if size >= 3:
        rec['minor'] = data[2]
    if size >= 4:
        rec['minor_minor'] = data[3]
    if size >= 8 and covered >= 8:
        rec['build'] = struct.unpack_from('<I', data, 4)[0]
    return size


def write_version(v):
    return struct.pack('<BBBBI', 8, v['major'], v['minor'], v['minor_minor'], v['build'])


# ---- field lists
#
# ('u8'|'u16'|'u32'|'u64', name, default)   ('i32', name, default)
# ('text', name, default)   u16 length and bytes; also byte lists
# ('fixed', name, n)        zero-padded identifier
# ('u32list', name)  ('textlist', name)
# ('need', n)               stop unless n bytes are covered
# ('fec', name, min_start, default)  ('qos', name, min_start, default)  ('version', name, default)
# ('block', name, min_start, width, fields)
# ('when', predicate(rec, ext), fields)  written (ext: the extended form) and
#                                    dumped (ext None) only when predicate holds;
#                                    read when the reader reaches them

FMT = {'u8': 'B', 'u16': 'H', 'u32': 'I', 'u64': 'Q', 'i32': 'i'}


def defaults(fields):
    rec = {}
    for f in fields:
        t = f[0]
        if t in FMT or t == 'text':
            rec[f[1]] = f[2]
        elif t == 'fixed':
            rec[f[1]] = b''
        elif t in ('u32list', 'textlist'):
            rec[f[1]] = []
        elif t in ('fec', 'qos', 'version'):
            rec[f[1]] = dict(f[-1])
        elif t == 'block':
            rec[f[1]] = defaults(f[4])
        elif t == 'when':
            rec.update(defaults(f[2]))
    return rec


def read_fields(r, fields, rec, got):
    for f in fields:
        t = f[0]
        if not r.ok:
            return
        if t in FMT:
            v = r.num(FMT[t])
            if v is not None:
                rec[f[1]] = v
                got.add(f[1])
        elif t == 'text':
            n = r.num('H')
            if n is None:
                return
            v = r.take(n)
            if v is not None:
                rec[f[1]] = v
                got.add(f[1])
        elif t == 'fixed':
            v = r.take(f[2])
            if v is not None:
                rec[f[1]] = v.split(b'\0')[0]
        elif t == 'u32list':
            n = r.num('H')
            if n is None:
                return
            raw = r.take(4 * n)
            if raw is not None:
                rec[f[1]] = list(struct.unpack('<%dI' % n, raw))
        elif t == 'textlist':
            n = r.num('H')
            items = []
            for _ in range(n if n is not None else 0):
                k = r.num('H')
                s = r.take(k) if k is not None else None
                if s is None:
                    break
                items.append(s)
            if r.ok:
                rec[f[1]] = items
        elif t == 'need':
            if not r.covered(f[1]):
                r.ok = False
        elif t in ('fec', 'qos', 'version'):
            min_start = f[2] if t != 'version' else 0
            if t != 'version' and not r.covered(max(min_start, 2)):
                r.ok = False
                return
            data, covered = r.data[r.pos:r.limit], r.limit - r.pos
            if t == 'fec':
                size, val = read_fec(data, covered)
                if size:
                    rec[f[1]] = val
            elif t == 'qos':
                val = dict(rec[f[1]])
                size = read_qos(data, covered, val)
                if size:
                    rec[f[1]] = val
            else:
                val = dict(rec[f[1]])
                size = read_version(data, covered, val)
                if size:
                    rec[f[1]] = val
            if not size:
                r.ok = False
                return
            r.seek(r.pos + size)
        elif t == 'block':
            _, name, min_start, width, inner = f
            if not r.covered(max(min_start, width)):
                r.ok = False
                return
            start = r.pos
            size = r.data[start] if width == 1 else struct.unpack_from('<H', r.data, start)[0]
            if size == 0:
                r.ok = False
                return
            sub = Reader(r.data, min(r.limit, start + size), start + width)
            sub.block_size = size
            inner_got = set()
            read_fields(sub, inner, rec[name], inner_got)
            post_read(name, rec[name], inner_got, size)
            r.seek(start + size)
        elif t == 'when':
            read_fields(r, f[2], rec, got)


def post_read(name, rec, got, block_size):
    """What a reader derives from the fields it took."""
    if name == 'metadata':
        if 'byte_23' in got and 'value_16' not in got:
            rec['value_16'] = rec['byte_23']
        rec['extended'] = block_size >= 27
        rec['pad'] = 0  # not kept
    if name == 'rtmp_out_info' and 'value_v' in got and 'value_12' not in got:
        rec['value_12'] = rec['value_v']
    if name == 'stream_info' and 'packet_rate_16' in got and 'max_packet_rate' not in got:
        rec['max_packet_rate'] = rec['packet_rate_16']
    if name == 'bitrate' and 'bitrate_32' in got and 'bitrate' not in got:
        rec['bitrate'] = rec['bitrate_32']
    if name == 'pull_reply' and 'fec_type' not in got:
        old = 'flags' in got and rec['flags'] & 8 and rec['build'] >= 9200
        rec['fec_type'] = 0x55 if old else 0
    if name == 'p2p_message' and 'fec_type' not in got and 'flags' in got and rec['flags'] & 1:
        rec['fec_type'] = 0x55
    if name in ('p2p_target', 'p2p_target_short'):
        rec['has_extra'] = 'extra' in got


def pre_write(name, rec):
    """What a writer computes instead of taking it from the record."""
    rec = dict(rec)
    if name == 'bitrate':
        rec['bitrate_32'] = min(rec['bitrate'], 0xFFFFFFFF)
    if name == 'pull':
        rec['flags'] |= 1
    if name == 'progressive_download_info':
        p = rec['payload_size']
        rec['total_packets'] = 0 if p == 0 else ((rec['total'] + p - 1) // p) & 0xFFFFFFFF
    return rec


def write_fields(fields, rec, ext):
    out = b''
    for f in fields:
        t = f[0]
        if t in FMT:
            out += struct.pack('<' + FMT[t], rec[f[1]])
        elif t == 'text':
            out += struct.pack('<H', len(rec[f[1]])) + rec[f[1]]
        elif t == 'fixed':
            out += rec[f[1]].ljust(f[2], b'\0')
        elif t == 'u32list':
            out += struct.pack('<H%dI' % len(rec[f[1]]), len(rec[f[1]]), *rec[f[1]])
        elif t == 'textlist':
            out += struct.pack('<H', len(rec[f[1]]))
            for s in rec[f[1]]:
                out += struct.pack('<H', len(s)) + s
        elif t == 'fec':
            out += write_fec(rec[f[1]])
        elif t == 'qos':
            out += write_qos(rec[f[1]])
        elif t == 'version':
            out += write_version(rec[f[1]])
        elif t == 'block':
            body = write_fields(f[4], rec[f[1]], ext)
            size = len(body) + f[3]
            assert size <= (255 if f[3] == 1 else 65535)
            out += (struct.pack('<B', size) if f[3] == 1 else struct.pack('<H', size)) + body
        elif t == 'when':
            if f[1](rec, ext):
                out += write_fields(f[2], rec, ext)
    return out


def dump_fields(fields, rec, prefix=''):
    items = []
    for f in fields:
        t = f[0]
        if t in FMT:
            items.append((prefix + f[1], rec[f[1]] & 0xFFFFFFFFFFFFFFFF if t != 'i32' else rec[f[1]]))
        elif t in ('text', 'fixed'):
            items.append((prefix + f[1], rec[f[1]].hex()))
        elif t == 'u32list':
            items.append((prefix + f[1], ','.join(str(v) for v in rec[f[1]])))
        elif t == 'textlist':
            items.append((prefix + f[1], ','.join(v.hex() for v in rec[f[1]])))
        elif t == 'fec':
            items += [(prefix + f[1] + '.' + k, v) for k, v in dump_fec(rec[f[1]])]
        elif t == 'qos':
            items += [(prefix + f[1] + '.' + k, rec[f[1]][k]) for k in QOS_NAMES]
        elif t == 'version':
            items += [(prefix + f[1] + '.' + k, rec[f[1]][k]) for k in VERSION_NAMES]
        elif t == 'block':
            items += dump_fields(f[4], rec[f[1]], prefix + (f[1] + '.' if f[1] else ''))
        elif t == 'when':
            if f[1](rec, None):
                items += dump_fields(f[2], rec, prefix)
    return items


# ---- the layouts

def u8(n, d=0): return ('u8', n, d)
def u16(n, d=0): return ('u16', n, d)
def u32(n, d=0): return ('u32', n, d)
def u64(n, d=0): return ('u64', n, d)
def text(n, d=b''): return ('text', n, d)


NET_RECV = [u64(n) for n in ('packets', 'bytes', 'reorder_total', 'gaps', 'duplicates',
                             'overflowed')] + \
    [u32(n) for n in ('bitrate', 'reserved', 'packet_rate', 'jitter', 'max_gap', 'latency',
                      'delay_p10')] + [u16('clock_drift')]
ARQ_RECV = [u64('retransmitted'), u32('retransmit_bitrate'), u32('retransmit_rate')] + \
    [u64(n) for n in ('recovered', 'not_recovered', 'late_requests', 'very_late', 'requested',
                      'dropped')] + [u32('burst_loss'), u64('unneeded')]
FEC_RECV = [u64('fec_packets_total'), u64('fec_rates'), u64('fec_rebuilt')]
KEEPALIVE = [('block', 'network', 9, 1, NET_RECV), ('block', 'arq', 9, 1, ARQ_RECV),
             ('block', 'fec', 9, 1, FEC_RECV), u8('flow'), u32('clock'), u32('last_good')]
NET_SEND = [u64('packets'), u64('bytes'), u64('counter_3')] + \
    [u32(n) for n in ('value_1', 'value_2', 'value_3', 'value_4', 'rtt')] + \
    [u64('counter_4'), u64('counter_5'), u64('counter_6')]
RTMP_META = [u16('value_1'), u16('value_2'), u32('value_3'), u32('value_4'),
             u32('audio_sampling_rate')] + [u8('byte_%d' % i) for i in range(17, 24)] + \
    [u16('value_16'), ('when', lambda r, ext: r.get('extended'), [u8('pad')])]
FEC_T = fec_default()
FEC_U_AWARE = fec_default(ord('U'), 1)

# kind: (header 'msg'|'reply'|None, type, fields, header defaults)
KINDS = {
    'keepalive': ('msg', 200, KEEPALIVE),
    'bonded_keepalive': ('msg', 233, KEEPALIVE + [text('client_id')]),
    'keepalive_reply': ('reply', 200, [
        ('need', 44), ('block', 'network', 9, 1, NET_SEND),
        ('block', 'arq', 32, 1, [u64('counter_1'), u64('counter_2'), u64('counter_3'),
                                 u32('value_1'), u32('value_2')]),
        ('block', 'fec', 16, 1, [u64('counter_1'), u32('value_1'), u32('value_2')]),
        u8('trailer_0'), u8('trailer_1'), u8('trailer_2'), u8('trailer_3')]),
    'disconnect': ('msg', 206, [u32('reason')]),
    'seek': ('msg', 205, [u8('mode'), u64('position'), u32('ssrc')]),
    'seek_reply': ('reply', 205, [u8('flags')]),
    'file_info': ('msg', 209, [u8('flags')]),
    'bitrate': ('msg', 207, [u32('bitrate_32'), u64('bitrate')]),
    'stop_on_drop': ('msg', 208, [u32('value')]),
    'client_limit': ('msg', 243, [u64('limit')]),
    'last_packet': ('msg', 240, [u32('seq')]),
    'multicast_info_message': ('msg', 242, [
        ('block', 'info', 6, 1, [text('group'), u16('port'), text('source')])]),
    'custom': ('msg', 270, [u32('value'), text('payload'), u32('index', 0xFFFFFFFF)]),
    'key_exchange': ('msg', 212, [text('public_key'), ('version', 'version', version_default())]),
    'key_exchange_reply': ('reply', 212, [text('public_key'), text('wrapped_key'), text('brand'),
                                          ('version', 'version', version_default())]),
    'pull': ('msg', 210, [
        u32('application_type', 2566), ('fixed', 'node', 128), ('fixed', 'session', 128),
        u32('request_time'), u8('redirect_hop', 1), u8('flags', 1),
        ('qos', 'qos', 5, qos_default(10)), text('channel'), text('public_key'),
        u16('local_port'), u32('ssrc')]),
    'progressive_download_info': (None, 0, [
        u8('kind', 1), u8('seek_mode'), u64('start'), u32('cache_size'),
        u16('payload_size', 1420), u64('config_value'), u64('total'), u32('total_packets'),
        u64('range_end')]),
    'pull_message_ex': (None, 0, [
        text('text'), ('fec', 'fec', 2, FEC_T), u8('options'), text('session_id'),
        text('second_text'), text('brand', b'pelk'), ('version', 'version', version_default()),
        u32('latency_mode', 2), ('fec', 'fec2', 2, FEC_T), u32('replace_mode'),
        text('replace_target'), u32('replace_exit_mode', 1), u64('config_value')]),
    'playback_info': (None, 0, [u8('seek_mode'), u64('start'), u16('packet_size', 1316)]),
    'pull_reply': ('reply', 210, [
        u16('build'), u32('ssrc'), u32('request_time'), u8('flags'), u32('max_latency'),
        text('public_key'), u32('application_type'), text('text'), u8('flag'), text('brand'),
        ('version', 'version', version_default()), u8('fec_type'),
        ('qos', 'qos', 9, qos_default()), u32('reason')]),
    'redirect_info': (None, 0, [text('host')]),
    'adaptive_info': (None, 0, [('u32list', 'bitrates'), ('u32list', 'values'), u8('flag'),
                                ('textlist', 'names')]),
    'stream_message': ('msg', 204, [u8('flags')]),
    'stream_info': (None, 0, [
        u8('flags'), u16('packet_rate_16'), ('need', 8), u32('bitrate_word'),
        u32('payload_size'), u8('stream_type'), text('key'), text('iv'),
        u32('max_packet_rate')]),
    'live_info': (None, 0, [u16('value'), u8('flags'), u32('next_seq'), u64('value64')]),
    'progressive_info': (None, 0, [u32('value', 0xFFFFFFFF), u32('value2')]),
    'file_download_info': (None, 0, [u64('file_size'), u32('resume_seq'), u32('value')]),
    'stream_info_ex': (None, 0, [u32('value', 1)]),
    'add_multiplexed_stream': ('msg', 231, [text('name'), u32('value'), u8('flags')]),
    'rtmp_out_info': (None, 0, [
        text('stream_name'), text('text_2'), text('text_3'), text('text_4'), u32('value_6'),
        u8('value_v', 255), u8('value_8', 5), ('block', 'metadata', 24, 1, RTMP_META),
        text('text_5'), u8('flags'), u32('value_12', 1000)]),
    'push': ('msg', 202, [
        u32('application_type'), ('fixed', 'node', 128), ('fixed', 'session', 128), u8('flags'),
        ('qos', 'qos', 9, qos_default()), text('stream_name'), text('public_key'),
        u16('p2p_port'), text('text'), u32('latency_mode'), u8('flags2'),
        ('fec', 'fec', 9, FEC_U_AWARE), text('brand'), u32('multiplex_count'),
        ('version', 'version', version_default())]),
    'push_reply': ('reply', 202, [
        u16('build'), ('fixed', 'node', 128), u32('ssrc'), u8('p2p'), text('public_key'),
        ('when', lambda r, ext: ext is None or ext, [
            text('text'), u8('flag'), u32('application_type', 2566), ('fec', 'fec', 2, FEC_T),
            text('brand', b'pelk'), ('version', 'version', version_default()),
            ('qos', 'qos', 5, qos_default(10))])]),
    'p2p_target': (None, 0, [
        u16('port'), text('address'), u32('ssrc'), u32('value'), u8('value8'),
        ('when', lambda r, ext: r.get('has_extra', False) if ext is None else ext,
         [u8('extra')])]),
    'p2p_message': ('msg', 203, [
        u16('port'), text('host'), u32('value'), u32('max_latency'), u8('flags'),
        u16('remote_port'),
        ('when', lambda r, ext: ext is None or ext, [u8('fec_type'), ('fec', 'fec', 2, FEC_T)])]),
}
SHORT = {'push_reply_short': 'push_reply', 'p2p_target_short': 'p2p_target',
         'p2p_message_short': 'p2p_message'}


def layout(kind):
    base = SHORT.get(kind, kind)
    header, mtype, fields = KINDS[base]
    return base, header, mtype, fields, kind not in SHORT


def parse(kind, data):
    """Returns (header dict or None, record)."""
    base, header, _, fields, _ = layout(kind)
    rec = defaults(fields)
    got = set()
    if header is None:
        width = 2 if base == 'rtmp_out_info' else 1
        top = {base: rec}
        read_fields(Reader(data, len(data), 0), [('block', base, width, width, fields)], top, set())
        rec = top[base]
        if base == 'p2p_target':
            rec.setdefault('has_extra', False)
        return None, rec
    hsize = 14 if header == 'msg' else 16
    h = dict(magic=0, length=0, type=0)
    h['build' if header == 'msg' else 'result'] = 0
    if len(data) >= 4:
        h['magic'] = struct.unpack_from('<I', data, 0)[0]
    if len(data) >= 8:
        h['length'] = struct.unpack_from('<I', data, 4)[0]
        declared = struct.unpack_from('<i', data, 4)[0]
        covered = max(0, min(declared, len(data)))
        if covered >= 12:
            h['type'] = struct.unpack_from('<I', data, 8)[0]
        if header == 'msg' and h['type'] >= 200 and covered >= 14:
            h['build'] = struct.unpack_from('<H', data, 12)[0]
        if header == 'reply' and covered >= 16:
            h['result'] = struct.unpack_from('<I', data, 12)[0]
        read_fields(Reader(data, covered, hsize), fields, rec, got)
    post_read(base, rec, got, 0)
    return h, rec


def encode(kind, h, rec):
    base, header, mtype, fields, ext = layout(kind)
    rec = pre_write(base, rec)
    if header is None:
        width = 2 if base == 'rtmp_out_info' else 1
        return write_fields([('block', base, 0, width, fields)], {base: rec}, ext)
    body = write_fields(fields, rec, ext)
    if header == 'msg':
        head = struct.pack('<IIIH', MAGIC, 14 + len(body), h['type'], 30334)
    else:
        head = struct.pack('<IIII', MAGIC, 16 + len(body), h['type'], h['result'])
    return head + body


def dump(kind, data):
    base, header, _, fields, _ = layout(kind)
    h, rec = parse(kind, data)
    items = []
    if h is not None:
        items = [(k, h[k]) for k in ('magic', 'length', 'type',
                                     'build' if header == 'msg' else 'result')]
    rec = pre_write(base, rec)
    if header is None:
        items += dump_fields([('block', '', 0, 1, fields)], {'': rec})
    else:
        items += dump_fields(fields, rec)
    return ' '.join('%s=%s' % (k, v) for k, v in items)


# ---- records of the model's own


def random_fields(rng, fields, rec, kind):
    for f in fields:
        t = f[0]
        if t in FMT:
            rec[f[1]] = rng.getrandbits(int(FMT[t] != 'B' and struct.calcsize(FMT[t]) * 8 or 8))
            if t == 'i32':
                rec[f[1]] -= 1 << 31
        elif t == 'text':
            rec[f[1]] = bytes(rng.getrandbits(8) for _ in range(rng.randrange(0, 24)))
        elif t == 'fixed':
            rec[f[1]] = bytes(rng.randrange(1, 256) for _ in range(rng.randrange(0, 129)))
        elif t == 'u32list':
            rec[f[1]] = [rng.getrandbits(32) for _ in range(rng.randrange(0, 6))]
        elif t == 'textlist':
            rec[f[1]] = [bytes(rng.getrandbits(8) for _ in range(rng.randrange(0, 8)))
                         for _ in range(rng.randrange(0, 5))]
        elif t == 'fec':
            rec[f[1]] = dict(enabled=rng.getrandbits(1), content_aware=rng.getrandbits(1),
                             overhead=rng.getrandbits(32), block_ms=rng.getrandbits(32),
                             mode2=rng.getrandbits(1), enabled_copy=rng.getrandbits(1),
                             type=rng.getrandbits(8))
        elif t == 'qos':
            rec[f[1]] = dict(rtx_base=10, max_latency=rng.getrandbits(31),
                             fec_requested=rng.getrandbits(8), second_limit=rng.getrandbits(31),
                             first_limit=-1, fec_block_time=rng.getrandbits(16))
        elif t == 'version':
            rec[f[1]] = dict(major=rng.getrandbits(8), minor=rng.getrandbits(8),
                             minor_minor=rng.getrandbits(8), build=rng.getrandbits(32))
        elif t == 'block':
            random_fields(rng, f[4], rec[f[1]], f[1])
        elif t == 'when':
            random_fields(rng, f[2], rec, kind)
    if kind == 'metadata':
        rec['extended'] = rng.getrandbits(1) == 1
        rec['pad'] = 0


def generate(rng, kind):
    base, header, mtype, fields, ext = layout(kind)
    rec = defaults(fields)
    random_fields(rng, fields, rec, base)
    if base == 'p2p_target':
        rec['has_extra'] = ext
    h = dict(type=mtype, result=rng.getrandbits(32))
    if base == 'pull' and rng.getrandbits(1):
        h['type'] = 211
    return encode(kind, h, rec)


def cut(rng, kind, data):
    """A copy that the reader sees shortened: bytes cut off, or (for messages)
    a smaller declared length, or (for blocks) a smaller size field."""
    header = layout(kind)[1]
    data = bytearray(data)
    n = rng.randrange(0, len(data) + 1)
    how = rng.randrange(3)
    if how == 0:
        return bytes(data[:n])
    if header is not None and len(data) >= 8:
        struct.pack_into('<I', data, 4, n)
    elif data:
        data[0] = min(n, 255)
    if how == 2:
        data = data[:rng.randrange(n, len(data) + 1)]
    return bytes(data)


def check_round_trip(kind, data):
    h, rec = parse(kind, data)
    again = encode(kind, h if h else {}, rec)
    if again != data:
        raise SystemExit('%s: the model writes back\n  %s\nfor\n  %s' % (kind, again.hex(), data.hex()))


def read_lines(stream):
    for line in stream:
        line = line.strip()
        if line:
            kind, hexdata = line.split(' ', 1)
            yield kind, bytes.fromhex(hexdata.split(' ')[0])


def main(argv):
    mode = argv[1] if len(argv) > 1 else 'verify'
    if mode in ('make', 'verify'):
        rng = random.Random(int(argv[2]) if len(argv) > 2 else 1)
        lines = []
        for kind, data in read_lines(sys.stdin):
            check_round_trip(kind, data)
            lines.append((kind, 'R', data))
            lines.append((kind, 'T', cut(rng, kind, data)))
        kinds = sorted(set(k for k, _, _ in lines))
        missing = sorted(set(KINDS) | set(SHORT)) if not kinds else \
            sorted((set(KINDS) | set(SHORT)) - set(kinds))
        if missing:
            raise SystemExit('no messages of ' + ', '.join(missing))
        for kind in kinds:
            for _ in range(2):
                data = generate(rng, kind)
                check_round_trip(kind, data)
                lines.append((kind, 'R', data))
                lines.append((kind, 'T', cut(rng, kind, data)))
        if mode == 'make':
            for kind, how, data in lines:
                print('%s %s %s %s' % (kind, how, data.hex() or '-', dump(kind, data)))
        return 0
    if mode == 'check':
        bad = 0
        with open(argv[2]) as f:
            for no, line in enumerate(f, 1):
                kind, how, hexdata, text = (line.rstrip('\n').split(' ', 3) + [''])[:4]
                data = b'' if hexdata == '-' else bytes.fromhex(hexdata)
                if dump(kind, data) != text:
                    print('line %d (%s): the model reads %s' % (no, kind, dump(kind, data)))
                    bad += 1
                if how == 'R':
                    check_round_trip(kind, data)
        return 1 if bad else 0
    raise SystemExit(__doc__)


if __name__ == '__main__':
    sys.exit(main(sys.argv))
