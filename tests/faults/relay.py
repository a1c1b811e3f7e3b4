"""A TCP relay between the clients and the server, run on an asyncio loop of its own thread, that can
delay, stall and cut the connections passing through it."""
import asyncio
import threading


class Relay:
    def __init__(self, upstream_port):
        self.upstream_port = upstream_port
        self.port = None
        self.delay = 0.0
        self._loop = asyncio.new_event_loop()
        self._flowing = None  # asyncio.Event, set while data may pass
        self._writers = set()
        self._server = None
        self._thread = threading.Thread(target=self._loop.run_forever, name="relay", daemon=True)

    # Lifecycle, from the test's thread.

    def start(self):
        self._thread.start()
        self._call(self._open())

    def stop(self):
        self._call(self._close())
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)

    # Faults, from the injector's thread.

    def set_delay(self, seconds):
        self._loop.call_soon_threadsafe(setattr, self, "delay", seconds)

    def stall(self):
        self._loop.call_soon_threadsafe(self._flowing.clear)

    def resume(self):
        self._loop.call_soon_threadsafe(self._flowing.set)

    def cut(self):
        """Aborts every connection open now: both ends see a reset, nothing in flight is delivered."""
        return self._call(self._cut())

    def connection_count(self):
        return self._call(self._count())

    # The loop's side.

    def _call(self, coro):
        return asyncio.run_coroutine_threadsafe(coro, self._loop).result(30)

    async def _open(self):
        self._flowing = asyncio.Event()
        self._flowing.set()
        self._server = await asyncio.start_server(self._accept, "127.0.0.1", 0)
        self.port = self._server.sockets[0].getsockname()[1]

    async def _close(self):
        self._server.close()
        await self._cut()

    async def _cut(self):
        cut = len(self._writers)
        for writer in list(self._writers):
            writer.transport.abort()
        self._writers.clear()
        return cut

    async def _count(self):
        return len(self._writers) // 2

    async def _accept(self, client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", self.upstream_port)
        except OSError:
            client_writer.transport.abort()
            return
        pair = {client_writer, server_writer}
        self._writers |= pair
        try:
            await asyncio.gather(self._pump(client_reader, server_writer), self._pump(server_reader, client_writer))
        finally:
            for writer in pair:
                writer.transport.abort()
            self._writers -= pair

    async def _pump(self, reader, writer):
        try:
            while True:
                chunk = await reader.read(65536)
                if not chunk:
                    break
                if self.delay:
                    await asyncio.sleep(self.delay)
                await self._flowing.wait()
                writer.write(chunk)
                await writer.drain()
        except (ConnectionError, OSError):
            pass
        finally:
            # One direction ending ends the pair: a half-open connection would outlive its client.
            writer.transport.abort()
