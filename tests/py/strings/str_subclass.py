# Methods of str and bytes work on instances of their subclasses, and accept them as arguments.
class S(str):
    def shout(self):
        return self.upper() + '!'

class B(bytes):
    pass

s = S('héllo world')
t = S('hello world')
print(t.upper(), t.shout(), t.title())
print(s, type(s).__name__, len(s), s.split(), s.find('o'), s.replace('l', 'L'), s.strip('hd'))
print(s + '?', s == 'héllo world', isinstance(s, str), s[1], s[1:4], 'wor' in s, type(s.upper()).__name__)
print('-'.join([S('a'), S('b')]), 'abc'.find(S('c')), 'x{}y'.format(S('q')), '%s' % S('p'), S('a{}').format(1))
print(s.encode(), s.startswith(S('hé')), S('  x ').strip() == 'x', S('a,b').partition(','), S('ab').center(6, '*'))
b = B(b'ab\x00')
print(b, len(b), b.hex(), b.decode(), b.split(b'\x00'), b[0], b[1:], b'xab\x00y'.find(B(b'ab')))
