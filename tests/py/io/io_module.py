# The io module gathers open and the in-memory streams.
import io

print(io.open is open)
print(io.StringIO.__name__, io.BytesIO.__name__, io.__name__)
print(type(io.StringIO()) is io.StringIO, type(io.BytesIO()) is io.BytesIO)
print(isinstance(io.BytesIO(), io.BytesIO), isinstance(io.StringIO(), io.BytesIO))
