#!/usr/bin/python3
"""Writes the vectors of the package's peer test with impacket's NTLM code,
an implementation independent of the package: messages of random session
keys sealed and signed with NTLM2 session security (client and server
direction, RC4 running on across each context's messages), messages the
other side sealed for the package to unseal, and impacket's own NTLMSSP
messages, which the package must refuse as not its own.

Usage: ntlm_peer_vectors.py <output file>"""
import os
import random
import sys

from Cryptodome.Cipher import ARC4
from impacket import ntlm

FLAGS = (ntlm.NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY | ntlm.NTLMSSP_NEGOTIATE_128
         | ntlm.NTLMSSP_NEGOTIATE_KEY_EXCH | ntlm.NTLMSSP_NEGOTIATE_SEAL | ntlm.NTLMSSP_NEGOTIATE_SIGN)
OTHER = {'Client': 'Server', 'Server': 'Client'}


def context_lines(rng, mode):
    key = rng.randbytes(16)
    sign_key = ntlm.SIGNKEY(FLAGS, key, mode)
    seal_key = ntlm.SEALKEY(FLAGS, key, mode)
    cipher = ARC4.new(seal_key)
    lines = ['context %s %s' % (mode.lower(), key.hex())]
    for seq in range(rng.randint(3, 6)):
        message = rng.randbytes(rng.choice([1, 15, 16, 17, 64, 1000, 4000]))
        if rng.random() < 0.5:
            sealed, signature = ntlm.SEAL(FLAGS, sign_key, seal_key, message, message, seq, cipher.encrypt)
            lines.append('seal %s %s %s' % (message.hex(), sealed.hex(), signature.getData().hex()))
        else:
            signature = ntlm.SIGN(FLAGS, sign_key, message, seq, cipher.encrypt)
            lines.append('sign %s %s %s' % (message.hex(), message.hex(), signature.getData().hex()))
    # What the other side sealed for this one, in a context of its own.
    peer_sign = ntlm.SIGNKEY(FLAGS, key, OTHER[mode])
    peer_seal = ntlm.SEALKEY(FLAGS, key, OTHER[mode])
    peer_cipher = ARC4.new(peer_seal)
    lines.append('context %s %s' % (mode.lower(), key.hex()))
    for seq in range(3):
        message = rng.randbytes(rng.choice([1, 33, 500]))
        sealed, signature = ntlm.SEAL(FLAGS, peer_sign, peer_seal, message, message, seq, peer_cipher.encrypt)
        lines.append('unseal %s %s %s' % (message.hex(), sealed.hex(), signature.getData().hex()))
    return lines


def foreign_messages(rng):
    negotiate = ntlm.getNTLMSSPType1('', '', signingRequired=True)
    challenge = ntlm.NTLMAuthChallenge()
    challenge['flags'] = negotiate['flags']
    challenge['challenge'] = rng.randbytes(8)
    domain = 'WORKGROUP'.encode('utf-16le')
    info = ntlm.AV_PAIRS()
    info[ntlm.NTLMSSP_AV_HOSTNAME] = 'HOST'.encode('utf-16le')
    info[ntlm.NTLMSSP_AV_DOMAINNAME] = domain
    info_bytes = info.getData()
    challenge['domain_name'] = domain
    challenge['Version'] = b'\x0a\x00\x61\x4a\x00\x00\x00\x0f'
    challenge['VersionLen'] = 8
    challenge['domain_offset'] = 56
    challenge['TargetInfoFields'] = info_bytes
    challenge['TargetInfoFields_offset'] = 56 + len(domain)
    authenticate, _ = ntlm.getNTLMSSPType3(negotiate, challenge.getData(), 'user', 'password', 'DOMAIN')
    return ['negotiate %s' % negotiate.getData().hex(), 'challenge %s' % challenge.getData().hex(),
            'authenticate %s' % authenticate.getData().hex()]


def main():
    seed = int(os.environ.get('ORVANE_PEER_SEED', random.SystemRandom().randrange(1 << 32)))
    rng = random.Random(seed)
    lines = ['# seed %d' % seed]
    for _ in range(8):
        lines += context_lines(rng, rng.choice(['Client', 'Server']))
    lines += foreign_messages(rng)
    with open(sys.argv[1], 'w') as out:
        out.write('\n'.join(lines) + '\n')
    print('seed %d' % seed)


if __name__ == '__main__':
    main()
