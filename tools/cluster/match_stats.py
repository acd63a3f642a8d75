"""The match tool's statistics (tools/match/stats.cpp) for the pooled results of the cluster's
game pairs, the same formulas so that both give the same numbers on the same games."""
import math

Z95 = 1.959963984540054
PAIR_SCORES = (0.0, 0.25, 0.5, 0.75, 1.0)   # mean score per game of a pair with 0 .. 2 points


def score_from_elo(elo):
    return 1.0 / (1.0 + 10.0 ** (-elo / 400.0))


def elo_from_score(score):
    if score <= 0:
        return -math.inf
    if score >= 1:
        return math.inf
    return -400.0 * math.log10(1.0 / score - 1.0)


def estimate_elo(wins, draws, losses):
    """Elo and its 95% interval from the games' scores, as the match tool prints it."""
    n = wins + draws + losses
    if not n:
        return 0.0, 0.0, 0.0
    s = (wins + 0.5 * draws) / n
    var = (wins * (1 - s) ** 2 + draws * (0.5 - s) ** 2 + losses * s ** 2) / n
    margin = Z95 * math.sqrt(var / n)
    return elo_from_score(s), elo_from_score(s - margin), elo_from_score(s + margin)


def pair_category(wins, draws, losses):
    """Index into the pentanomial counts of one pair: the first engine's points times two."""
    assert wins + draws + losses == 2
    return 2 * wins + draws


def sprt(pentanomial, elo0, elo1, alpha=0.05, beta=0.05):
    """(llr, lower, upper, verdict) of the generalised SPRT on the pairs' scores;
    verdict is 'H0', 'H1' or None."""
    lower = math.log(beta / (1 - alpha))
    upper = math.log((1 - beta) / alpha)
    n = sum(pentanomial)
    if not n:
        return 0.0, lower, upper, None
    mean = sum(c * s for c, s in zip(pentanomial, PAIR_SCORES)) / n
    var = sum(c * (s - mean) ** 2 for c, s in zip(pentanomial, PAIR_SCORES)) / n
    if var <= 0:
        return 0.0, lower, upper, None
    s0, s1 = score_from_elo(elo0), score_from_elo(elo1)
    llr = n * (s1 - s0) * (2 * mean - s0 - s1) / (2 * var)
    verdict = 'H1' if llr >= upper else 'H0' if llr <= lower else None
    return llr, lower, upper, verdict
