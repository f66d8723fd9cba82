# A task scheduler: tasks exchange packets through queues, round robin.
class Packet:
    def __init__(self, dest, value, hops):
        self.dest = dest
        self.value = value
        self.hops = hops


class Task:
    def __init__(self, ident, sched):
        self.ident = ident
        self.sched = sched
        self.inbox = []
        self.done = 0

    def step(self):
        if not self.inbox:
            return False
        p = self.inbox.pop()
        self.done += 1
        v = (p.value * 17 + self.ident) % 10007
        if v % 5 != 0 and p.hops > 0:
            self.sched.send(Packet((self.ident + v) % self.sched.n, v, p.hops - 1))
        return True


class Scheduler:
    def __init__(self, n):
        self.n = n
        self.tasks = [Task(i, self) for i in range(n)]
        self.sent = 0

    def send(self, packet):
        self.sent += 1
        self.tasks[packet.dest].inbox.append(packet)

    def run(self):
        busy = True
        rounds = 0
        while busy:
            busy = False
            for t in self.tasks:
                if t.step():
                    busy = True
            rounds += 1
        return rounds


checksum = 0
for seed in range(200):
    s = Scheduler(10)
    for k in range(200):
        s.send(Packet(k % 10, seed * 1000 + k, 30))
    rounds = s.run()
    done = 0
    for t in s.tasks:
        done += t.done
    checksum = (checksum * 131 + rounds * 7 + done + s.sent) % 1000000007
print("sched", checksum)
