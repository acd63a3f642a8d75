"""Training records written by talox_datagen and the HalfKAv2_hm features built from them.

A record is 32 little-endian bytes:
  occupancy  u64     squares holding a piece, bit 0 = a1 ... bit 63 = h8
  pieces     u8[16]  one 4-bit piece code per occupied square in ascending square order,
                     the first square in the low nibble of byte 0; codes 1-6 white pawn..king,
                     9-14 black pawn..king
  score      i16     search score for the side to move, engine units (208 = one pawn)
  ply        u16     game ply of the position
  result     i8      game result for the side to move: 1 win, 0 draw, -1 loss
  stm        u8      side to move: 0 White, 1 Black
  rule50     u8      plies since the last capture or pawn move
  reserved   u8      zero
"""
import os

import numpy as np

RECORD = np.dtype([('occupancy', '<u8'), ('pieces', 'u1', 16), ('score', '<i2'),
                   ('ply', '<u2'), ('result', 'i1'), ('stm', 'u1'), ('rule50', 'u1'),
                   ('reserved', 'u1')])
assert RECORD.itemsize == 32

FEATURES = 22528             # 32 king buckets x 704 piece-square slots
PIECE_SQUARES = 704          # 11 planes x 64 squares, shared by all king buckets

# Plane offset of a piece code, for the White and the Black perspective
PIECE_SQUARE_INDEX = np.array([
    [0, 0, 128, 256, 384, 512, 640, 0, 0, 64, 192, 320, 448, 576, 640, 0],
    [0, 64, 192, 320, 448, 576, 640, 0, 0, 0, 128, 256, 384, 512, 640, 0]], dtype=np.int64)

KING_BUCKETS = np.full(64, -1, dtype=np.int64)
for _sq in range(64):
    _f, _r = _sq % 8, _sq // 8
    if _f >= 4:
        KING_BUCKETS[_sq] = 4 * (7 - _r) + (7 - _f)

WHITE_KING, BLACK_KING = 6, 14

VAL_FRACTION = 0.02          # the trainer's default share of a file held out at its end


def held_out_count(n, val_fraction=VAL_FRACTION):
    """How many records at the end of n the trainer holds out for validation."""
    return max(1, int(n * val_fraction)) if n > 1 else 0


def open_records(path):
    """The whole records of a data file, memory mapped read-only (a torn last record is ignored)."""
    count = os.path.getsize(path) // RECORD.itemsize
    if count == 0:
        return np.zeros(0, dtype=RECORD)
    return np.memmap(path, dtype=RECORD, mode='r', shape=(count,))


def boards(records):
    """Piece code on every square, shape (n, 64)."""
    occ = np.ascontiguousarray(records['occupancy']).view(np.uint8).reshape(-1, 8)
    bits = np.unpackbits(occ, axis=1, bitorder='little').astype(bool)
    packed = np.asarray(records['pieces'])
    nibbles = np.empty((len(records), 32), dtype=np.uint8)
    nibbles[:, 0::2] = packed & 15
    nibbles[:, 1::2] = packed >> 4
    slot = np.clip(np.cumsum(bits, axis=1) - 1, 0, 31)
    board = np.take_along_axis(nibbles, slot, axis=1)
    return np.where(bits, board, 0).astype(np.int64)


def features(board, perspective):
    """Active feature indices of one perspective (0 White, 1 Black, per row).

    Returns (indices, offsets): the indices of all rows one after another (each row's pieces
    in square order) and where each row starts."""
    own_king = np.where(perspective == 0, WHITE_KING, BLACK_KING)
    ksq = np.argmax(board == own_king[:, None], axis=1)
    orient = np.where(perspective == 1, 56, 0) | np.where(ksq % 8 < 4, 7, 0)
    squares = np.arange(64)[None, :] ^ orient[:, None]
    slot = squares + PIECE_SQUARE_INDEX[perspective[:, None], board]
    full = slot + PIECE_SQUARES * KING_BUCKETS[ksq ^ orient][:, None]
    occupied = board != 0
    counts = occupied.sum(axis=1)
    offsets = np.concatenate([[0], np.cumsum(counts)[:-1]]).astype(np.int64)
    return full[occupied], offsets


def batch_inputs(records):
    """Everything the model needs for a batch of records, as NumPy arrays."""
    board = boards(records)
    stm = np.asarray(records['stm']).astype(np.int64)
    us, offsets = features(board, stm)
    them, _ = features(board, 1 - stm)
    pieces = (board != 0).sum(axis=1)
    return {'us': us, 'them': them, 'offsets': offsets, 'bucket': (pieces - 1) // 4,
            'score': np.asarray(records['score']).astype(np.float32),
            'result': np.asarray(records['result']).astype(np.float32)}


def pack_board(board, stm, score, ply, result, rule50=0):
    """One record from a 64-entry board of piece codes (used by tests and tools)."""
    rec = np.zeros(1, dtype=RECORD)
    occ = 0
    codes = []
    for sq in range(64):
        if board[sq]:
            occ |= 1 << sq
            codes.append(board[sq])
    packed = np.zeros(16, dtype=np.uint8)
    for i, c in enumerate(codes):
        packed[i // 2] |= c << (4 * (i % 2))
    rec['occupancy'] = occ
    rec['pieces'] = packed
    rec['score'], rec['ply'], rec['result'] = score, ply, result
    rec['stm'], rec['rule50'] = stm, rule50
    return rec


PIECE_CHARS = {'P': 1, 'N': 2, 'B': 3, 'R': 4, 'Q': 5, 'K': 6,
               'p': 9, 'n': 10, 'b': 11, 'r': 12, 'q': 13, 'k': 14}


def board_from_fen(fen):
    """Board (64 piece codes, a1 first) and side to move of a FEN."""
    placement, side = fen.split()[:2]
    board = [0] * 64
    for r, row in enumerate(placement.split('/')):
        f = 0
        for ch in row:
            if ch.isdigit():
                f += int(ch)
            else:
                board[(7 - r) * 8 + f] = PIECE_CHARS[ch]
                f += 1
    return board, 0 if side == 'w' else 1
