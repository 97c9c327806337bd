\\ Chooses, once, the constants of the media-file signature curve y^2 + x y = x^3 + b over the field
\\ GF(2^255) that the signing code builds as GF(2^15)[t] / (t^17 + t^3 + 1), GF(2^15) being
\\ GF(2)[x] / (x^15 + x + 1).
\\
\\ PARI counts points over a field given by one defining polynomial, so the tower is reached
\\ through the minimal polynomial of its generator x + t: in that field a root pair (xi, tau) of the
\\ two tower polynomials with xi + tau equal to the generator fixes the isomorphism both ways.
\\ A random b is drawn until the curve's order is 4 times a prime n (with a = 0 the order is always
\\ a multiple of 4); G is then 4 times a random point, so G has order n.
\\
\\ Run: gp -q tools/choose_signature_curve.gp. The output is deterministic (fixed seed); it prints
\\ b, G.x, G.y as 17 coefficients of 15 bits (lowest degree first) and n as 16-bit digits (least
\\ significant first), ready to be pasted into security/MediaFileSignatureCurve.cpp.

setrand(20261215);
default(parisize, 256*1024*1024);

F0 = ffgen(ffinit(2, 255), 'a);
rootsof(f, g) = my(fa = factor(f * g^0)[, 1], r = List()); \
  for (k = 1, #fa, if (poldegree(fa[k]) == 1, listput(r, -polcoef(fa[k], 0) / polcoef(fa[k], 1)))); Vec(r);
xi0 = rootsof('y^15 + 'y + 1, F0)[1];
tau0 = rootsof('y^17 + 'y^3 + 1, F0)[1];
m = minpoly(xi0 + tau0, 'w);
if (poldegree(m) != 255, error("the tower generator does not generate the field"));
z = ffgen(Mod(1, 2) * lift(m), 'z);

\\ The root of x^15 + x + 1 that, together with z + xi as t, satisfies the tower.
xi = 0;
{
  my(c = rootsof('y^15 + 'y + 1, z));
  for (k = 1, #c, my(t = z + c[k]); if (t^17 + t^3 + 1 == 0, xi = c[k]; break));
}
if (xi == 0, error("no consistent root pair"));
tau = z + xi;

\\ Basis of the tower, x^i t^j at index 15 j + i, as field elements and as a GF(2) matrix.
B = vector(255, k, my(i = (k - 1) % 15, j = (k - 1) \ 15); xi^i * tau^j);
coeffs(e) = my(p = lift(e.pol)); vector(255, k, Mod(polcoef(p, k - 1), 2))~;
M = matconcat(vector(255, k, coeffs(B[k])));
Minv = M^-1;

\\ A field element as 17 tower coefficients of 15 bits each.
totower(e) = my(c = lift(Minv * coeffs(e))); vector(17, j, sum(i = 0, 14, c[15 * (j - 1) + i + 1] << i));
fromtower(v) = sum(j = 1, 17, sum(i = 0, 14, if (bittest(v[j], i), B[15 * (j - 1) + i + 1], 0)));

\\ Self-check of the two maps on a product.
{
  my(u = random(z), v = random(z));
  if (fromtower(totower(u)) != u, error("map check failed"));
  if (fromtower(totower(u * v)) != u * v, error("map check failed"));
}

tries = 0;
found = 0;
{
until (found,
  tries++;
  b = random(z);
  if (b == 0, next);
  E = ellinit([1, 0, 0, 0, b]);
  N = ellcard(E);
  found = (N % 4 == 0 && isprime(N / 4));
);
}
n = N / 4;
G = [0];
{
until (G != [0],
  P = random(E);
  G = ellmul(E, P, 4);
);
}
if (ellmul(E, G, n) != [0], error("G does not have order n"));

digits16(v) = my(r = List()); while (v > 0, listput(r, v % 65536); v \= 65536); Vec(r);
hexs(v) = Strprintf("0x%04x", v);
printlist(name, v) = my(s = Str(name, " = {")); for (k = 1, #v, s = Str(s, hexs(v[k]), if (k < #v, ", ", ""))); print(s, "}");

print("curves tried: ", tries);
print("n (bits ", #binary(n), ") = ", n);
printlist("b", totower(b));
printlist("Gx", totower(G[1]));
printlist("Gy", totower(G[2]));
printlist("n", digits16(n));
quit;
