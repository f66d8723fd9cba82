# % and format() of floats with values single precision holds exactly, so the digits
# agree with CPython's doubles.
values = [0.0, -0.0, 1.0, -2.5, 0.125, 0.375, 1024.0, 0.0001, 0.00001, 50.0, 123456.0, 0.5,
          1.5, 65536.0, -0.0625, 3e-05, 9.5, 1e12, float('inf'), -float('inf'), float('nan')]
specs = ['%e', '%.2e', '%.0e', '%E', '%f', '%.0f', '%.2f', '%.9f', '%F', '%g', '%.0g', '%.3g',
         '%G', '%10.3f', '%-10.2e|', '%+g', '% f', '%010.2f', '%#.0f', '%.1f']
for v in values:
    print(repr(v), str(v), [s % v for s in specs])
fspecs = ['', 'e', '.3e', 'f', '.1f', 'g', '.2g', '%', '.1%', '+.2f', '>10.2f', '<10g', '^11.1e',
          '010.3f', '=+10.1f', ',.2f', '_.1f', 'E', 'G', '#.0f']
for v in values:
    print(repr(v), [format(v, s) for s in fspecs])
# the edge cases of the rounding: ties go to the even digit, carries add a digit
print('%.2f' % 0.125, '%.2f' % 0.375, '%.0f' % 2.5, '%.0f' % 3.5, '%.1f' % 0.25, '%.2f' % 9.999,
      '%.3f' % 0.000999, '%.4f' % 0.000999, '%.1e' % 9.96, '%g' % 999999.5, '%g' % 100000.0,
      '%g' % 1000000.0, '%.3g' % 0.0001234, '%e' % 0)
print('{:.2f}'.format(1e20), '{:.12f}'.format(1.5), '%g' % 0.0001, '%g' % 0.00001, '%.0g' % 50)
print(str(2.0), repr(100.0), repr(1e16), repr(1e15), repr(0.1), repr(-0.5), repr(2.0 ** -10))
print(float('  -inf '), float('nan'), float('1_000.5'), float(b'2.5'), float(7), float(True), float(2.0))
print(f'{0.5:8.3f}|{-1.25:<8}|{3.0!r}|{1e-7}')
# the alternate form: g keeps its zeros, every presentation keeps its point
for v in [1.0, 100.0, 1e-5, 0.0001, 5.0, 50.0, 0.0, 123456.0, 1234567.0, 0.5, 1e20, -2.5]:
    print(['%#g' % v, '%#.3g' % v, '%#.0g' % v, '%#.1g' % v, '%#.0e' % v, '%#.0f' % v, '%#.12g' % v,
           format(v, '#g'), format(v, '#.2e'), format(v, '#.0f')])
# wider than the formatting buffer: the zeros beyond the float's digits are still written
for v in [1.5, -2.5, 0.5, 1024.0, 0.0, -0.0, 0.125]:
    print(['%.30f' % v, '%.25e' % v, '%+.40f' % v, '%50.30f|' % v, '%-45.22E|' % v, '{:.35%}'.format(v),
           '{:>60.40f}'.format(v), '%060.40f' % v, '%#.0f' % v])
