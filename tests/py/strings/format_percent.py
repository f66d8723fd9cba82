# % formatting for str and bytes.
INTS = [0, 1, -1, 7, 255, -255, 123456, -98765, True, False]
SPECS = ['%d', '%i', '%u', '%5d', '%-5d|', '%05d', '%+d', '% d', '%+05d', '%x', '%X', '%#x', '%#X', '%o', '%#o',
         '%8.3d', '%-8x|', '%#08x', '%.0d', '%r', '%s', '%-6s|', '%.2s', '%e', '%f', '%g', '%.2f',
         '%10.1f', '%-10.2e|', '%+.0f', '%#.0f', '%G', '%E']
for v in INTS:
    print(v, [s % v for s in SPECS])
for v in [0.5, -2.25, 3.0, 1024.0, 0.125, 100.0, -0.0]:
    print(v, ['%f' % v, '%.1f' % v, '%8.3f' % v, '%-8.2f|' % v, '%+.2f' % v, '%08.2f' % v, '%e' % v, '%.3e' % v,
              '%g' % v, '%.3g' % v, '%d' % v, '%x' % int(v), '%5.1f%%' % v])
for v in ['', 'a', 'héllo', "it's", 'é€']:
    print(['%s' % v, '%r' % v, '%5s|' % v, '%-5s|' % v, '%.2s' % v, '%7.3s|' % v, '%c' % (v[:1] or 'x')])
print('%s %s' % ('a', 'b'), '%s' % (('x', 'y'),), '%s' % [1, 2], '%r' % (None,), '%s-%r' % (1.5, 'q'))
print('%*d|%-*d|%.*f' % (5, 1, 4, 2, 2, 3.25), '%c%c%c' % (72, 'i', 0x20ac), '%%|' % ())
print('%(a)s-%(b)05d-%(a)r' % {'a': 'x', 'b': 42}, '%(x)s' % {'x': 1, 'y': 2}, '%s' % {'k': 'v'})
print('%5.2f|%-4d|%x' % (3.14159, 7, 255))
print(b'%s-%d-%x-%c-%5s|%-4s|' % (b'ab', 5, 255, 65, b'xy', b'z'), b'%%' % ())
print('%s' % b'ab', '%s' % 'é', 'x%sy' % '', '%d%%' % 50)

for f, a in [('%d', 'x'), ('%d', None), ('%s %s', ('a',)), ('%s', ('a', 'b')), ('%(a)s', 1), ('%(a', {'a': 1}),
             ('%', 1), ('%-', 1), ('%y', 1), ('%c', 'ab'), ('%c', -1), ('%f', 'x'), ('%(a)s', {}), (b'%s', 'str'),
             ('%.', 1)]:
    try:
        print(repr(f % a))
    except (TypeError, ValueError, KeyError, OverflowError) as e:
        print(f, type(e).__name__)
