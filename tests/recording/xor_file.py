#!/usr/bin/env python3
"""XORs a file with a repeating key (UTF-8 bytes): byte x becomes byte ^ key[x mod len(key)].
Usage: xor_file.py KEY INPUT OUTPUT"""
import sys

key = sys.argv[1].encode('utf-8')
data = open(sys.argv[2], 'rb').read()
open(sys.argv[3], 'wb').write(bytes(b ^ key[i % len(key)] for i, b in enumerate(data)))
